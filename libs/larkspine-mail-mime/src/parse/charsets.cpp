/*
 * Finds the encoding that a charset label names and decodes bytes in it to UTF-8.
 * encoding_for_label looks the label up in a table of constants, and decode_to_utf8 picks a
 * decoder by the entry it gets: iconv for most, hand-written readers for windows-1252,
 * ISO-2022-JP, HZ and x-user-defined. Bad input does not make these decoders fail; it leaves
 * U+FFFD, or a fixed code point for certain bytes, and reading goes on. The two 7-bit readers draw
 * their characters from grids that are filled from iconv on first use and then kept.
 */
#include "parse/charsets.hpp"

#include <glib.h>
#include <iconv.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <optional>

#include <larkspine/mail/core/text.hpp>

namespace larkspine::mail::mime::parse {
namespace {

// Each constant gives the reported name, the decoder, the converter's name and, where set, how a
// bad sequence is measured. Labels point at these objects, so an encoding can be recognised by its
// address.
constexpr Encoding kUtf8{"UTF-8", Decoder::Utf8, "UTF-8"};
constexpr Encoding kIbm866{"IBM866", Decoder::Iconv, "IBM866"};
constexpr Encoding kIso8859_2{"ISO-8859-2", Decoder::Iconv, "ISO-8859-2"};
constexpr Encoding kIso8859_3{"ISO-8859-3", Decoder::Iconv, "ISO-8859-3"};
constexpr Encoding kIso8859_4{"ISO-8859-4", Decoder::Iconv, "ISO-8859-4"};
constexpr Encoding kIso8859_5{"ISO-8859-5", Decoder::Iconv, "ISO-8859-5"};
constexpr Encoding kIso8859_6{"ISO-8859-6", Decoder::Iconv, "ISO-8859-6"};
constexpr Encoding kIso8859_7{"ISO-8859-7", Decoder::Iconv, "ISO-8859-7"};
constexpr Encoding kIso8859_8{"ISO-8859-8", Decoder::Iconv, "ISO-8859-8"};
constexpr Encoding kIso8859_8I{"ISO-8859-8-I", Decoder::Iconv, "ISO-8859-8"};  // the same bytes, in logical order
constexpr Encoding kIso8859_10{"ISO-8859-10", Decoder::Iconv, "ISO-8859-10"};
constexpr Encoding kIso8859_13{"ISO-8859-13", Decoder::Iconv, "ISO-8859-13"};
constexpr Encoding kIso8859_14{"ISO-8859-14", Decoder::Iconv, "ISO-8859-14"};
constexpr Encoding kIso8859_15{"ISO-8859-15", Decoder::Iconv, "ISO-8859-15"};
constexpr Encoding kIso8859_16{"ISO-8859-16", Decoder::Iconv, "ISO-8859-16"};
constexpr Encoding kKoi8R{"KOI8-R", Decoder::Iconv, "KOI8-R"};
constexpr Encoding kKoi8U{"KOI8-U", Decoder::Iconv, "KOI8-RU"};  // the standard's KOI8-U holds KOI8-RU's letters
constexpr Encoding kMacintosh{"macintosh", Decoder::Iconv, "MACINTOSH"};
constexpr Encoding kWindows874{"windows-874", Decoder::Iconv, "WINDOWS-874"};
constexpr Encoding kWindows1250{"windows-1250", Decoder::Iconv, "CP1250"};
constexpr Encoding kWindows1251{"windows-1251", Decoder::Iconv, "CP1251"};
// Decoded from kHighBytes rather than by iconv, so no byte is ever bad. The labels for ASCII and
// ISO-8859-1 lead here too.
constexpr Encoding kWindows1252{"windows-1252", Decoder::Windows1252, "windows-1252"};
constexpr Encoding kWindows1253{"windows-1253", Decoder::Iconv, "CP1253"};
constexpr Encoding kWindows1254{"windows-1254", Decoder::Iconv, "CP1254"};
constexpr Encoding kWindows1255{"windows-1255", Decoder::Iconv, "CP1255"};
constexpr Encoding kWindows1256{"windows-1256", Decoder::Iconv, "CP1256"};
constexpr Encoding kWindows1257{"windows-1257", Decoder::Iconv, "CP1257"};
constexpr Encoding kWindows1258{"windows-1258", Decoder::Iconv, "CP1258"};
constexpr Encoding kMacCyrillic{"x-mac-cyrillic", Decoder::Iconv, "MACUKRAINIAN"};  // with the Ukrainian letters
constexpr Encoding kGbk{"GBK", Decoder::Iconv, "GB18030", Sequences::Gb18030};  // the standard decodes GBK as GB18030
constexpr Encoding kGb18030{"gb18030", Decoder::Iconv, "GB18030", Sequences::Gb18030};
constexpr Encoding kBig5{"Big5", Decoder::Iconv, "BIG5-HKSCS",
                         Sequences::DoubleByte};  // the standard's Big5 holds HKSCS
constexpr Encoding kEucJp{"EUC-JP", Decoder::Iconv, "EUC-JP", Sequences::DoubleByte};
// Read as browsers read it: the JIS X 0208 characters by the Windows code page
// (with the NEC and IBM rows: circled digits, parenthesised ideographs), and
// half-width katakana after ESC ( I.
constexpr Encoding kIso2022Jp{"ISO-2022-JP", Decoder::Iso2022Jp, "CP932"};
constexpr Encoding kShiftJis{"Shift_JIS", Decoder::Iconv, "CP932", Sequences::ShiftJis};  // with the Windows extensions
constexpr Encoding kEucKr{"EUC-KR", Decoder::Iconv, "CP949", Sequences::DoubleByte};      // with the Windows extensions
constexpr Encoding kReplacement{"replacement", Decoder::Replacement, ""};
// The registered mail charsets that the web replaces, since their escapes can
// hide markup from a filter of the bytes: here markup is sanitised after
// decoding, so they are decoded.
constexpr Encoding kIso2022Kr{"ISO-2022-KR", Decoder::Iconv, "ISO-2022-KR", Sequences::Escapes};
// Here the converter itself follows the escapes and keeps the shift state from one piece to the
// next.
constexpr Encoding kIso2022Cn{"ISO-2022-CN", Decoder::Iconv, "ISO-2022-CN", Sequences::Escapes};
constexpr Encoding kIso2022CnExt{"ISO-2022-CN-EXT", Decoder::Iconv, "ISO-2022-CN-EXT", Sequences::Escapes};
// hz_to_utf8 does the reading; its grid opens the GB18030 converter itself.
constexpr Encoding kHz{"HZ-GB-2312", Decoder::Hz, "GB18030"};
// The names with a fixed byte order keep iconv from looking for a byte order mark; decode_to_utf8
// deals with the mark and borrows these two names for it.
constexpr Encoding kUtf16Be{"UTF-16BE", Decoder::Utf16Be, "UTF-16BE", Sequences::Utf16};
constexpr Encoding kUtf16Le{"UTF-16LE", Decoder::Utf16Le, "UTF-16LE", Sequences::Utf16};
constexpr Encoding kXUserDefined{"x-user-defined", Decoder::XUserDefined, ""};

// Labels are written in lower case without blanks around them; the lookup trims its argument and
// ignores ASCII case.
struct Label {
  std::string_view label;
  const Encoding* encoding;
};

// Every label of the standard's table, in its order (the mail charsets above
// named as themselves, not as the replacement encoding).
constexpr Label kLabels[] = {
    {"unicode-1-1-utf-8", &kUtf8},
    {"unicode11utf8", &kUtf8},
    {"unicode20utf8", &kUtf8},
    {"utf-8", &kUtf8},
    {"utf8", &kUtf8},
    {"x-unicode20utf8", &kUtf8},
    {"866", &kIbm866},
    {"cp866", &kIbm866},
    {"csibm866", &kIbm866},
    {"ibm866", &kIbm866},
    {"csisolatin2", &kIso8859_2},
    {"iso-8859-2", &kIso8859_2},
    {"iso-ir-101", &kIso8859_2},
    {"iso8859-2", &kIso8859_2},
    {"iso88592", &kIso8859_2},
    {"iso_8859-2", &kIso8859_2},
    {"iso_8859-2:1987", &kIso8859_2},
    {"l2", &kIso8859_2},
    {"latin2", &kIso8859_2},
    {"csisolatin3", &kIso8859_3},
    {"iso-8859-3", &kIso8859_3},
    {"iso-ir-109", &kIso8859_3},
    {"iso8859-3", &kIso8859_3},
    {"iso88593", &kIso8859_3},
    {"iso_8859-3", &kIso8859_3},
    {"iso_8859-3:1988", &kIso8859_3},
    {"l3", &kIso8859_3},
    {"latin3", &kIso8859_3},
    {"csisolatin4", &kIso8859_4},
    {"iso-8859-4", &kIso8859_4},
    {"iso-ir-110", &kIso8859_4},
    {"iso8859-4", &kIso8859_4},
    {"iso88594", &kIso8859_4},
    {"iso_8859-4", &kIso8859_4},
    {"iso_8859-4:1988", &kIso8859_4},
    {"l4", &kIso8859_4},
    {"latin4", &kIso8859_4},
    {"csisolatincyrillic", &kIso8859_5},
    {"cyrillic", &kIso8859_5},
    {"iso-8859-5", &kIso8859_5},
    {"iso-ir-144", &kIso8859_5},
    {"iso8859-5", &kIso8859_5},
    {"iso88595", &kIso8859_5},
    {"iso_8859-5", &kIso8859_5},
    {"iso_8859-5:1988", &kIso8859_5},
    {"arabic", &kIso8859_6},
    {"asmo-708", &kIso8859_6},
    {"csiso88596e", &kIso8859_6},
    {"csiso88596i", &kIso8859_6},
    {"csisolatinarabic", &kIso8859_6},
    {"ecma-114", &kIso8859_6},
    {"iso-8859-6", &kIso8859_6},
    {"iso-8859-6-e", &kIso8859_6},
    {"iso-8859-6-i", &kIso8859_6},
    {"iso-ir-127", &kIso8859_6},
    {"iso8859-6", &kIso8859_6},
    {"iso88596", &kIso8859_6},
    {"iso_8859-6", &kIso8859_6},
    {"iso_8859-6:1987", &kIso8859_6},
    {"csisolatingreek", &kIso8859_7},
    {"ecma-118", &kIso8859_7},
    {"elot_928", &kIso8859_7},
    {"greek", &kIso8859_7},
    {"greek8", &kIso8859_7},
    {"iso-8859-7", &kIso8859_7},
    {"iso-ir-126", &kIso8859_7},
    {"iso8859-7", &kIso8859_7},
    {"iso88597", &kIso8859_7},
    {"iso_8859-7", &kIso8859_7},
    {"iso_8859-7:1987", &kIso8859_7},
    {"sun_eu_greek", &kIso8859_7},
    {"csiso88598e", &kIso8859_8},
    {"csisolatinhebrew", &kIso8859_8},
    {"hebrew", &kIso8859_8},
    {"iso-8859-8", &kIso8859_8},
    {"iso-8859-8-e", &kIso8859_8},
    {"iso-ir-138", &kIso8859_8},
    {"iso8859-8", &kIso8859_8},
    {"iso88598", &kIso8859_8},
    {"iso_8859-8", &kIso8859_8},
    {"iso_8859-8:1988", &kIso8859_8},
    {"visual", &kIso8859_8},
    {"csiso88598i", &kIso8859_8I},
    {"iso-8859-8-i", &kIso8859_8I},
    {"logical", &kIso8859_8I},
    {"csisolatin6", &kIso8859_10},
    {"iso-8859-10", &kIso8859_10},
    {"iso-ir-157", &kIso8859_10},
    {"iso8859-10", &kIso8859_10},
    {"iso885910", &kIso8859_10},
    {"l6", &kIso8859_10},
    {"latin6", &kIso8859_10},
    {"iso-8859-13", &kIso8859_13},
    {"iso8859-13", &kIso8859_13},
    {"iso885913", &kIso8859_13},
    {"iso-8859-14", &kIso8859_14},
    {"iso8859-14", &kIso8859_14},
    {"iso885914", &kIso8859_14},
    {"csisolatin9", &kIso8859_15},
    {"iso-8859-15", &kIso8859_15},
    {"iso8859-15", &kIso8859_15},
    {"iso885915", &kIso8859_15},
    {"iso_8859-15", &kIso8859_15},
    {"l9", &kIso8859_15},
    {"iso-8859-16", &kIso8859_16},
    {"cskoi8r", &kKoi8R},
    {"koi", &kKoi8R},
    {"koi8", &kKoi8R},
    {"koi8-r", &kKoi8R},
    {"koi8_r", &kKoi8R},
    {"koi8-ru", &kKoi8U},
    {"koi8-u", &kKoi8U},
    {"csmacintosh", &kMacintosh},
    {"mac", &kMacintosh},
    {"macintosh", &kMacintosh},
    {"x-mac-roman", &kMacintosh},
    {"dos-874", &kWindows874},
    {"iso-8859-11", &kWindows874},
    {"iso8859-11", &kWindows874},
    {"iso885911", &kWindows874},
    {"tis-620", &kWindows874},
    {"windows-874", &kWindows874},
    {"cp1250", &kWindows1250},
    {"windows-1250", &kWindows1250},
    {"x-cp1250", &kWindows1250},
    {"cp1251", &kWindows1251},
    {"windows-1251", &kWindows1251},
    {"x-cp1251", &kWindows1251},
    {"ansi_x3.4-1968", &kWindows1252},
    {"ascii", &kWindows1252},
    {"cp1252", &kWindows1252},
    {"cp819", &kWindows1252},
    {"csisolatin1", &kWindows1252},
    {"ibm819", &kWindows1252},
    {"iso-8859-1", &kWindows1252},
    {"iso-ir-100", &kWindows1252},
    {"iso8859-1", &kWindows1252},
    {"iso88591", &kWindows1252},
    {"iso_8859-1", &kWindows1252},
    {"iso_8859-1:1987", &kWindows1252},
    {"l1", &kWindows1252},
    {"latin1", &kWindows1252},
    {"us-ascii", &kWindows1252},
    {"windows-1252", &kWindows1252},
    {"x-cp1252", &kWindows1252},
    {"cp1253", &kWindows1253},
    {"windows-1253", &kWindows1253},
    {"x-cp1253", &kWindows1253},
    {"cp1254", &kWindows1254},
    {"csisolatin5", &kWindows1254},
    {"iso-8859-9", &kWindows1254},
    {"iso-ir-148", &kWindows1254},
    {"iso8859-9", &kWindows1254},
    {"iso88599", &kWindows1254},
    {"iso_8859-9", &kWindows1254},
    {"iso_8859-9:1989", &kWindows1254},
    {"l5", &kWindows1254},
    {"latin5", &kWindows1254},
    {"windows-1254", &kWindows1254},
    {"x-cp1254", &kWindows1254},
    {"cp1255", &kWindows1255},
    {"windows-1255", &kWindows1255},
    {"x-cp1255", &kWindows1255},
    {"cp1256", &kWindows1256},
    {"windows-1256", &kWindows1256},
    {"x-cp1256", &kWindows1256},
    {"cp1257", &kWindows1257},
    {"windows-1257", &kWindows1257},
    {"x-cp1257", &kWindows1257},
    {"cp1258", &kWindows1258},
    {"windows-1258", &kWindows1258},
    {"x-cp1258", &kWindows1258},
    {"x-mac-cyrillic", &kMacCyrillic},
    {"x-mac-ukrainian", &kMacCyrillic},
    {"chinese", &kGbk},
    {"csgb2312", &kGbk},
    {"csiso58gb231280", &kGbk},
    {"gb2312", &kGbk},
    {"gb_2312", &kGbk},
    {"gb_2312-80", &kGbk},
    {"gbk", &kGbk},
    {"iso-ir-58", &kGbk},
    {"x-gbk", &kGbk},
    {"gb18030", &kGb18030},
    {"big5", &kBig5},
    {"big5-hkscs", &kBig5},
    {"cn-big5", &kBig5},
    {"csbig5", &kBig5},
    {"x-x-big5", &kBig5},
    {"cseucpkdfmtjapanese", &kEucJp},
    {"euc-jp", &kEucJp},
    {"x-euc-jp", &kEucJp},
    {"csiso2022jp", &kIso2022Jp},
    {"iso-2022-jp", &kIso2022Jp},
    {"csshiftjis", &kShiftJis},
    {"ms932", &kShiftJis},
    {"ms_kanji", &kShiftJis},
    {"shift-jis", &kShiftJis},
    {"shift_jis", &kShiftJis},
    {"sjis", &kShiftJis},
    {"windows-31j", &kShiftJis},
    {"x-sjis", &kShiftJis},
    {"cseuckr", &kEucKr},
    {"csksc56011987", &kEucKr},
    {"euc-kr", &kEucKr},
    {"iso-ir-149", &kEucKr},
    {"korean", &kEucKr},
    {"ks_c_5601-1987", &kEucKr},
    {"ks_c_5601-1989", &kEucKr},
    {"ksc5601", &kEucKr},
    {"ksc_5601", &kEucKr},
    {"windows-949", &kEucKr},
    {"csiso2022kr", &kIso2022Kr},
    {"hz-gb-2312", &kHz},
    {"iso-2022-cn", &kIso2022Cn},
    {"iso-2022-cn-ext", &kIso2022CnExt},
    {"iso-2022-kr", &kIso2022Kr},
    {"replacement", &kReplacement},
    {"unicodefffe", &kUtf16Be},
    {"utf-16be", &kUtf16Be},
    {"csunicode", &kUtf16Le},
    {"iso-10646-ucs-2", &kUtf16Le},
    {"ucs-2", &kUtf16Le},
    {"unicode", &kUtf16Le},
    {"unicodefeff", &kUtf16Le},
    {"utf-16", &kUtf16Le},
    {"utf-16le", &kUtf16Le},
    {"x-user-defined", &kXUserDefined},
};

// What 0x80..0x9F stand for; every other byte is the code point of its value.
constexpr std::array<char16_t, 32> kHighBytes = {0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                                 0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
                                                 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                                 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

// What one bad sequence at the start of `rest` spans, by the standard's
// decoders: a trail byte that is ASCII is not part of it.
std::size_t bad_sequence_length(std::string_view rest, Sequences sequences) {
  // Reads past the end give 0, which is neither a high byte nor a digit, so a missing trail is
  // never counted as present.
  const auto at = [rest](std::size_t i) { return i < rest.size() ? static_cast<std::uint8_t>(rest[i]) : 0; };
  // Keeping an ASCII trail out of the bad sequence saves real text: in 81 22 just the 81 is lost
  // and the quote mark is read again.
  const bool trail_taken = at(1) >= 0x80;
  switch (sequences) {
    case Sequences::SingleByte:
    case Sequences::Escapes:
      return 1;
    case Sequences::Utf16:
      // One code unit, so after an unpaired surrogate the reading stays aligned on two bytes.
      return std::min<std::size_t>(2, rest.size());
    case Sequences::ShiftJis: {
      const std::uint8_t lead = at(0);
      // Bytes 0xA1 to 0xDF lie between the two lead ranges because they are half-width katakana,
      // complete in one byte.
      const bool is_lead = (lead >= 0x81 && lead <= 0x9F) || (lead >= 0xE0 && lead <= 0xFC);
      return is_lead && trail_taken ? 2 : 1;
    }
    case Sequences::DoubleByte:
      return at(0) >= 0x81 && at(0) <= 0xFE && trail_taken ? 2 : 1;
    case Sequences::Gb18030: {
      if (at(0) < 0x81 || at(0) > 0xFE) return 1;
      const auto digit = [](std::uint8_t b) { return b >= 0x30 && b <= 0x39; };
      // A digit in second place can only belong to a four-byte form. 81 30 81 30 is skipped whole,
      // while in 81 30 41 just the 81 goes and "0A" is kept.
      if (digit(at(1))) return at(2) >= 0x81 && at(2) <= 0xFE && digit(at(3)) ? 4 : 1;
      return trail_taken ? 2 : 1;
    }
  }
  return 1;
}

// What stands for a bad sequence: U+FFFD, but for the bytes that the
// standard's decoders read where the converter does not.
char32_t bad_sequence_text(std::string_view sequence, Sequences sequences) {
  // The sequence must hold at least one byte; the caller asks only while input is left.
  const auto byte = static_cast<std::uint8_t>(sequence[0]);
  if (sequence.size() == 1) {
    // A byte in this range that the code page leaves undefined becomes the control character of
    // the same value: 0x98 in windows-1251 gives U+0098.
    if (sequences == Sequences::SingleByte && byte >= 0x80 && byte <= 0x9F) return byte;
    if (sequences == Sequences::ShiftJis && byte == 0x80) return 0x80;
    // A lone 0x80 is the euro sign here.
    if (sequences == Sequences::Gb18030 && byte == 0x80) return 0x20AC;
  }
  return kReplacementCharacter;
}

// The bytes through the converter from `from` into UTF-8, one bad sequence at
// a time skipped as `sequences` says. The converter stops at a bad sequence and
// goes on from the byte after it, so the work stays linear in the bytes.
std::optional<std::string> converted_piecewise(std::string_view bytes, const char* from, Sequences sequences) {
  // A converter that cannot be opened is the one case that yields nullopt; bad bytes never do.
  const iconv_t converter = iconv_open("UTF-8", from);
  if (converter == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  std::string out;
  // A guess that spares most regrowth; the string still grows when the text needs more.
  out.reserve(bytes.size() + bytes.size() / 2);
  std::array<char, 16 * 1024> buffer;
  // iconv takes a non-const pointer but does not write to the input.
  char* in = const_cast<char*>(bytes.data());
  std::size_t in_left = bytes.size();
  bool flushed = false;
  // Each turn converts as much as fits in the buffer, or up to the next bad sequence. Empty input
  // goes straight to the final flush.
  while (!flushed) {
    char* written = buffer.data();
    std::size_t room = buffer.size();
    const bool at_end = in_left == 0;
    // At the end the converter writes what a stateful form still holds.
    const std::size_t result =
        at_end ? iconv(converter, nullptr, nullptr, &written, &room) : iconv(converter, &in, &in_left, &written, &room);
    // errno is saved at once, before the append below can change it.
    const int error = result == static_cast<std::size_t>(-1) ? errno : 0;
    // What was converted ahead of an error is valid output, so it is kept before the error is
    // looked at.
    out.append(buffer.data(), static_cast<std::size_t>(written - buffer.data()));
    // The buffer was full, not the input bad: `in` has already moved on, and the next turn offers
    // an empty buffer. This holds for the final flush as well.
    if (error == E2BIG) continue;
    if (at_end) {
      flushed = true;
    } else if (error == EILSEQ || error == EINVAL) {
      // EINVAL: the bytes end inside a sequence, which is one bad sequence.
      const std::string_view rest(in, in_left);
      // The length is at least 1, since input is left here, so each bad sequence moves the loop
      // forward. For "A" followed by a lone lead byte, the "A" is written first and the lead
      // becomes one U+FFFD.
      const std::size_t length = error == EINVAL ? in_left : bad_sequence_length(rest, sequences);
      append_utf8(out, bad_sequence_text(rest.substr(0, length), sequences));
      in += length;
      in_left -= length;
    } else if (error != 0) {
      // Any other error ends the loop, and the text converted so far is returned.
      break;
    }
  }
  iconv_close(converter);
  return out;
}

// A table of the code points of a 94 by `leads` grid of two-byte characters,
// filled once from the converter: the 7-bit escape forms hold the characters
// of an 8-bit code page in 7-bit rows and cells.
template <std::size_t Leads>
class CharacterGrid {
 public:
  // The printable 7-bit range without the space, which makes 94 cells in a row.
  static constexpr std::uint8_t kFirstTrail = 0x21;
  static constexpr std::uint8_t kLastTrail = 0x7E;

  // `to_bytes(lead_index, trail)` writes the code page's two bytes of a cell.
  template <class ToBytes>
  CharacterGrid(const char* from, ToBytes to_bytes) {
    // A fixed byte order means no byte order mark in the output and exactly four bytes for a code
    // point.
    const iconv_t converter = iconv_open("UTF-32LE", from);
    // The cells then stay 0, so each lookup misses and the readers write U+FFFD.
    if (converter == reinterpret_cast<iconv_t>(-1)) return;
    for (std::size_t lead = 0; lead < Leads; ++lead) {
      for (std::uint8_t trail = kFirstTrail; trail <= kLastTrail; ++trail) {
        std::array<char, 2> source = to_bytes(lead, trail);
        // Room for two code points, so that a cell giving more than one can be told apart below.
        std::array<char, 8> target{};
        char* in = source.data();
        std::size_t in_left = source.size();
        char* out = target.data();
        std::size_t out_left = target.size();
        // Puts the converter back in its initial state, so a cell that failed cannot affect the
        // next.
        iconv(converter, nullptr, nullptr, nullptr, nullptr);
        // One code point leaves 4 of the 8 bytes free; anything else leaves the cell at 0.
        if (iconv(converter, &in, &in_left, &out, &out_left) == static_cast<std::size_t>(-1) || in_left != 0 ||
            out_left != 4) {
          continue;  // none, or more than one code point
        }
        char32_t code_point = 0;
        // Goes from the highest byte down: 42 30 00 00 gives U+3042.
        for (int i = 3; i >= 0; --i) code_point = (code_point << 8) | static_cast<std::uint8_t>(target[i]);
        cells_[lead * 94 + (trail - kFirstTrail)] = code_point;
      }
    }
    iconv_close(converter);
  }

  // The cell's code point; 0 for none.
  [[nodiscard]] char32_t at(std::size_t lead, std::uint8_t trail) const {
    // Out-of-range leads and trails give 0 as well, so callers can pass bytes they have not
    // checked.
    return lead < Leads && trail >= kFirstTrail && trail <= kLastTrail ? cells_[lead * 94 + (trail - kFirstTrail)] : 0;
  }

 private:
  // Zeroed from the start, as the constructor writes just the cells that have a character.
  std::array<char32_t, Leads * 94> cells_{};
};

// JIS X 0208 rows and cells 0x21..0x7E as the Windows code page 932 holds them.
const CharacterGrid<94>& jis0208() {
  // Built on the first call and shared afterwards; the language makes the initialisation of a
  // local static safe across threads.
  static const CharacterGrid<94> grid("CP932", [](std::size_t lead_index, std::uint8_t trail) {
    const unsigned lead = 0x21 + lead_index;
    // Two JIS rows share one Shift_JIS lead byte. JIS 24 22 gives (25 >> 1) + 70 = 82 as lead and,
    // the row being even, 22 + 7E = A0 as trail: 82 A0, all in hex.
    unsigned first = ((lead + 1) >> 1) + 0x70;
    // Steps over the katakana bytes: row 0x5F comes to 0xA0 and moves on to 0xE0.
    if (first > 0x9F) first += 0x40;
    unsigned second = 0;
    // Odd rows take the lower half of the trails. Trail 0x21 gives 0x40, and 0x60 would give 0x7F,
    // which Shift_JIS does not use as a trail, so from there on the value is one higher.
    if ((lead & 1) != 0) {
      second = trail + 0x1F;
      if (second >= 0x7F) ++second;
    } else {
      second = trail + 0x7E;
    }
    return std::array<char, 2>{static_cast<char>(first), static_cast<char>(second)};
  });
  return grid;
}

// HZ's leads 0x20..0x7F and cells 0x21..0x7E, the GBK bytes with the high bit set.
const CharacterGrid<96>& hz_grid() {
  // The HZ pair 3C 3A has lead index 0x1C and becomes the bytes BC BA.
  static const CharacterGrid<96> grid("GB18030", [](std::size_t lead_index, std::uint8_t trail) {
    return std::array<char, 2>{static_cast<char>(0xA0 + lead_index), static_cast<char>(trail | 0x80)};
  });
  return grid;
}

// ISO-2022-JP as the standard's decoder reads it.
std::string iso_2022_jp_to_utf8(std::string_view bytes) {
  enum class State { Ascii, Roman, Katakana, LeadByte, TrailByte, EscapeStart, Escape };
  const CharacterGrid<94>& grid = jis0208();
  std::string out;
  out.reserve(bytes.size() * 3 / 2);
  // `state` is what the next byte means. `output_state` is the character set last chosen by an
  // escape, to which a broken escape falls back.
  State state = State::Ascii;
  State output_state = State::Ascii;
  // Holds the first byte of a pair or, within an escape, its second byte; the two uses never
  // overlap.
  std::uint8_t lead = 0;
  bool output = false;  // the last thing read was an escape
  auto error = [&out] { append_utf8(out, kReplacementCharacter); };
  // Runs once more at i == size, so that the end counts as input: a lone lead or an unfinished
  // escape is reported first, and then a character state returns.
  for (std::size_t i = 0; i <= bytes.size();) {
    const bool end = i == bytes.size();
    const std::uint8_t byte = end ? 0 : static_cast<std::uint8_t>(bytes[i]);
    switch (state) {
      case State::Ascii:
      case State::Roman:
        if (end) return out;
        ++i;
        // `output` is left as it is, so that the Escape state can tell whether anything was read
        // since the previous escape.
        if (byte == 0x1B) {
          state = State::EscapeStart;
          break;
        }
        output = false;
        // The shift codes 0x0E and 0x0F have no meaning in this encoding and count as errors, as
        // 8-bit bytes do.
        if (byte > 0x7F || byte == 0x0E || byte == 0x0F) {
          error();
        } else if (state == State::Roman && byte == 0x5C) {
          // Roman differs from ASCII in two places: the yen sign for the backslash and, below, the
          // overline for the tilde.
          append_utf8(out, 0x00A5);
        } else if (state == State::Roman && byte == 0x7E) {
          append_utf8(out, 0x203E);
        } else {
          out.push_back(static_cast<char>(byte));
        }
        break;
      case State::Katakana:
        if (end) return out;
        ++i;
        if (byte == 0x1B) {
          state = State::EscapeStart;
          break;
        }
        output = false;
        if (byte >= 0x21 && byte <= 0x5F) {
          // Byte 0x21 gives U+FF61 and 0x5F gives U+FF9F, the ends of the half-width katakana.
          append_utf8(out, 0xFF61 + (byte - 0x21));
        } else {
          error();
        }
        break;
      case State::LeadByte:
        if (end) return out;
        ++i;
        if (byte == 0x1B) {
          state = State::EscapeStart;
          break;
        }
        output = false;
        if (byte >= 0x21 && byte <= 0x7E) {
          lead = byte;
          state = State::TrailByte;
        } else {
          error();
        }
        break;
      case State::TrailByte:
        // `i` does not move, so the next turn meets the end again in LeadByte and returns.
        if (end) {  // the lead alone
          state = State::LeadByte;
          error();
          break;
        }
        ++i;
        // The lead is lost as one U+FFFD, but the escape still takes effect.
        if (byte == 0x1B) {
          state = State::EscapeStart;
          error();
          break;
        }
        // Both bytes are used up even if the cell is empty, so the pairs after it stay aligned.
        state = State::LeadByte;
        if (const char32_t code_point = grid.at(lead - 0x21, byte); code_point != 0) {
          append_utf8(out, code_point);
        } else {
          error();
        }
        break;
      case State::EscapeStart:
        // The escapes known here go on with "$" or "(".
        if (!end && (byte == 0x24 || byte == 0x28)) {
          lead = byte;
          ++i;
          state = State::Escape;
          break;
        }
        // The byte is read again in the state before the escape.
        output = false;
        // In ASCII, ESC followed by "A" gives U+FFFD and then "A". An ESC at the very end is
        // reported here too, and the next turn returns.
        state = output_state;
        error();
        break;
      case State::Escape: {
        std::optional<State> next;
        if (lead == 0x28 && byte == 0x42) next = State::Ascii;
        if (lead == 0x28 && byte == 0x4A) next = State::Roman;
        if (lead == 0x28 && byte == 0x49) next = State::Katakana;
        if (lead == 0x24 && (byte == 0x40 || byte == 0x42)) next = State::LeadByte;
        if (!end && next) {
          ++i;
          // Both are set, as this set is now also the one to fall back to.
          state = output_state = *next;
          // ESC $ B directly followed by ESC ( B gives one U+FFFD, as the first escape chose a set
          // that no character used.
          if (output) error();  // two escapes in a row
          output = true;
          break;
        }
        // The escape's second byte and this one are read again.
        --i;
        output = false;
        state = output_state;
        error();
        break;
      }
    }
  }
  return out;
}

// HZ-GB-2312: "~{" begins GB2312 pairs, "~}" ends them, "~~" is "~" and "~"
// before a line end joins the lines.
std::string hz_to_utf8(std::string_view bytes) {
  const CharacterGrid<96>& grid = hz_grid();
  std::string out;
  out.reserve(bytes.size() * 3 / 2);
  // True between "~{" and "~}", where two bytes make a character.
  bool pairs = false;
  for (std::size_t i = 0; i < bytes.size();) {
    const auto byte = static_cast<std::uint8_t>(bytes[i]);
    // Tested before the mode, so a tilde in lead position always starts an escape, inside a run of
    // pairs too.
    if (byte == '~') {
      if (i + 1 == bytes.size()) {
        append_utf8(out, kReplacementCharacter);
        break;
      }
      const char next = bytes[i + 1];
      // Skips the tilde and the byte after it; the cases below adjust this where they need more or
      // less.
      i += 2;
      if (next == '{') {
        pairs = true;
      } else if (next == '}') {
        pairs = false;
      } else if (next == '~') {
        out.push_back('~');
      } else if (next == '\r' && i < bytes.size() && bytes[i] == '\n') {
        ++i;  // a CR LF line end
      } else if (next != '\n') {
        // "~x" gives U+FFFD and then "x".
        append_utf8(out, kReplacementCharacter);
        --i;  // the byte after the tilde is read again
      }
      continue;
    }
    ++i;
    if (byte == '\n' || byte == '\r') {
      // A CR alone keeps the mode and an LF ends it, so a CR LF line end closes the run at its
      // second byte.
      pairs = pairs && byte == '\r';  // a run of pairs ends with its line
      out.push_back(static_cast<char>(byte));
    } else if (byte >= 0x80) {
      // HZ is a 7-bit form, so a high byte is bad in either mode and counts by itself.
      append_utf8(out, kReplacementCharacter);
    } else if (!pairs) {
      out.push_back(static_cast<char>(byte));
    } else if (byte < 0x20) {
      append_utf8(out, kReplacementCharacter);
    } else if (i == bytes.size()) {
      append_utf8(out, kReplacementCharacter);  // a lead alone
    } else {
      const auto trail = static_cast<std::uint8_t>(bytes[i]);
      // `i` still points at the trail, so a line end or the "~}" that closes the run is not
      // swallowed by a stray lead.
      if (trail == '\n' || trail == '\r' || trail == '~') {
        append_utf8(out, kReplacementCharacter);  // the trail is read again
        continue;
      }
      ++i;
      // The lead is 0x20 to 0x7F here, which gives an index of 0 to 95 within the grid. A trail
      // outside 0x21 to 0x7E yields 0, and the pair becomes one U+FFFD.
      const char32_t code_point = grid.at(byte - 0x20, trail);
      append_utf8(out, code_point != 0 ? code_point : kReplacementCharacter);
    }
  }
  return out;
}

}  // namespace

// All or nothing, unlike converted_piecewise: a bad or unfinished sequence, or an unknown
// converter name, gives nullopt and no partial text.
std::optional<std::string> iconv_to_utf8(std::string_view bytes, const char* from) {
  GError* error = nullptr;
  gsize written = 0;
  gchar* converted =
      g_convert(bytes.data(), static_cast<gssize>(bytes.size()), "UTF-8", from, nullptr, &written, &error);
  if (converted == nullptr) {
    // The GError belongs to the caller once it is set.
    if (error != nullptr) g_error_free(error);
    return std::nullopt;
  }
  // Built with the length, as the converted text may contain NUL characters.
  std::string out(converted, written);
  g_free(converted);
  return out;
}

// Returns a pointer to one of the constants above, which the caller must not free, or null for an
// unknown label. " Latin1 " is trimmed, matches "latin1" and gives kWindows1252.
const Encoding* encoding_for_label(std::string_view label) {
  label = trim_white_space(label);
  for (const Label& known : kLabels) {
    if (ascii_iequals(label, known.label)) return known.encoding;
  }
  return nullptr;
}

// Compares addresses, so each label of that table entry counts, "iso-8859-1" and "us-ascii" among
// them; an unknown label gives null and so false.
bool is_windows_1252_label(std::string_view label) { return encoding_for_label(label) == &kWindows1252; }

// Needed beside the lookup, which gives the same encoding for ASCII as for windows-1252 and so
// cannot tell them apart.
bool is_us_ascii_label(std::string_view label) {
  label = trim_white_space(label);
  return ascii_iequals(label, "us-ascii") || ascii_iequals(label, "ascii") || ascii_iequals(label, "ansi_x3.4-1968");
}

// Cannot fail, as each of the 256 byte values has a code point.
std::string windows_1252_to_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() + bytes.size() / 8);
  for (const char c : bytes) {
    const auto byte = static_cast<std::uint8_t>(c);
    if (byte < 0x80) {
      out.push_back(c);
    } else if (byte < 0xA0) {
      // Byte 0x93 reads entry 0x13 and gives U+201C, a left double quotation mark.
      append_utf8(out, kHighBytes[byte - 0x80]);
    } else {
      // From 0xA0 up the byte is its own code point: 0xE9 gives U+00E9.
      append_utf8(out, byte);
    }
  }
  return out;
}

// Yields nullopt when iconv cannot open the converter; faults in the bytes show up as replaced
// text instead.
std::optional<std::string> decode_to_utf8(std::string_view bytes, const Encoding& encoding) {
  switch (encoding.decoder) {
    case Decoder::Utf8:
      return to_valid_utf8(bytes);
    case Decoder::Iconv:
      return converted_piecewise(bytes, encoding.iconv_name, encoding.sequences);
    case Decoder::Windows1252:
      return windows_1252_to_utf8(bytes);
    case Decoder::Utf16Le:
    case Decoder::Utf16Be: {
      // A byte order mark names the byte order, whatever the label says.
      const char* order = encoding.iconv_name;
      // The mark is removed as well as obeyed, or it would come out as U+FEFF at the start of the
      // text.
      if (bytes.starts_with("\xFF\xFE")) {
        order = kUtf16Le.iconv_name;
        bytes.remove_prefix(2);
      } else if (bytes.starts_with("\xFE\xFF")) {
        order = kUtf16Be.iconv_name;
        bytes.remove_prefix(2);
      }
      return converted_piecewise(bytes, order, Sequences::Utf16);
    }
    case Decoder::Iso2022Jp:
      return iso_2022_jp_to_utf8(bytes);
    case Decoder::Hz:
      return hz_to_utf8(bytes);
    // The length of the input does not show: any bytes at all give a single U+FFFD, and no bytes
    // give an empty string.
    case Decoder::Replacement:
      // An encoding that can smuggle markup past a reader: nothing of it is shown.
      return bytes.empty() ? std::string() : std::string("\xEF\xBF\xBD");
    case Decoder::XUserDefined: {
      std::string out;
      // The high bytes become three UTF-8 bytes each, so this is enough for any input.
      out.reserve(bytes.size() * 3);
      for (const char c : bytes) {
        const auto byte = static_cast<std::uint8_t>(c);
        if (byte < 0x80) {
          out.push_back(c);
        } else {
          // Maps 0x80 to 0xFF onto the private use code points U+F780 to U+F7FF, so the original
          // byte can be worked out again.
          append_utf8(out, 0xF780 + (byte - 0x80));
        }
      }
      return out;
    }
  }
  // Reached only by a decoder value that none of the cases names, as each case returns.
  return std::nullopt;
}

}  // namespace larkspine::mail::mime::parse
