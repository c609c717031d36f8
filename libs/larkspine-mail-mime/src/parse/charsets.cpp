#include "parse/charsets.hpp"

#include <array>
#include <cstdint>

#include <larkspine/mail/core/text.hpp>

namespace larkspine::mail::mime::parse {
namespace {

constexpr std::array<std::string_view, 17> kWindows1252Labels = {
    "ansi_x3.4-1968", "ascii",        "cp1252",   "cp819",      "csisolatin1",     "ibm819", "iso-8859-1",
    "iso-ir-100",     "iso8859-1",    "iso88591", "iso_8859-1", "iso_8859-1:1987", "l1",     "latin1",
    "us-ascii",       "windows-1252", "x-cp1252"};

// What 0x80..0x9F stand for; every other byte is the code point of its value.
constexpr std::array<char16_t, 32> kHighBytes = {0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                                 0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
                                                 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                                 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

}  // namespace

bool is_windows_1252_label(std::string_view label) {
  label = trim_white_space(label);
  for (const std::string_view known : kWindows1252Labels) {
    if (ascii_iequals(label, known)) return true;
  }
  return false;
}

bool is_us_ascii_label(std::string_view label) {
  label = trim_white_space(label);
  return ascii_iequals(label, "us-ascii") || ascii_iequals(label, "ascii") || ascii_iequals(label, "ansi_x3.4-1968");
}

std::string windows_1252_to_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() + bytes.size() / 8);
  for (const char c : bytes) {
    const auto byte = static_cast<std::uint8_t>(c);
    if (byte < 0x80) {
      out.push_back(c);
    } else if (byte < 0xA0) {
      append_utf8(out, kHighBytes[byte - 0x80]);
    } else {
      append_utf8(out, byte);
    }
  }
  return out;
}

}  // namespace larkspine::mail::mime::parse
