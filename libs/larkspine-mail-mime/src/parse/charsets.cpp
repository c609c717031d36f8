#include "parse/charsets.hpp"

#include <glib.h>

#include <array>
#include <cstdint>

#include <larkspine/mail/core/text.hpp>

namespace larkspine::mail::mime::parse {
namespace {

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
constexpr Encoding kWindows1252{"windows-1252", Decoder::Windows1252, "windows-1252"};
constexpr Encoding kWindows1253{"windows-1253", Decoder::Iconv, "CP1253"};
constexpr Encoding kWindows1254{"windows-1254", Decoder::Iconv, "CP1254"};
constexpr Encoding kWindows1255{"windows-1255", Decoder::Iconv, "CP1255"};
constexpr Encoding kWindows1256{"windows-1256", Decoder::Iconv, "CP1256"};
constexpr Encoding kWindows1257{"windows-1257", Decoder::Iconv, "CP1257"};
constexpr Encoding kWindows1258{"windows-1258", Decoder::Iconv, "CP1258"};
constexpr Encoding kMacCyrillic{"x-mac-cyrillic", Decoder::Iconv, "MACUKRAINIAN"};  // with the Ukrainian letters
constexpr Encoding kGbk{"GBK", Decoder::Iconv, "GB18030"};  // the standard decodes GBK as GB18030
constexpr Encoding kGb18030{"gb18030", Decoder::Iconv, "GB18030"};
constexpr Encoding kBig5{"Big5", Decoder::Iconv, "BIG5-HKSCS"};  // the standard's Big5 holds HKSCS
constexpr Encoding kEucJp{"EUC-JP", Decoder::Iconv, "EUC-JP"};
constexpr Encoding kIso2022Jp{"ISO-2022-JP", Decoder::Iconv, "ISO-2022-JP"};
constexpr Encoding kShiftJis{"Shift_JIS", Decoder::Iconv, "CP932"};  // with the Windows extensions
constexpr Encoding kEucKr{"EUC-KR", Decoder::Iconv, "CP949"};        // with the Windows extensions
constexpr Encoding kReplacement{"replacement", Decoder::Replacement, ""};
constexpr Encoding kUtf16Be{"UTF-16BE", Decoder::Utf16Be, "UTF-16BE"};
constexpr Encoding kUtf16Le{"UTF-16LE", Decoder::Utf16Le, "UTF-16LE"};
constexpr Encoding kXUserDefined{"x-user-defined", Decoder::XUserDefined, ""};

struct Label {
  std::string_view label;
  const Encoding* encoding;
};

// Every label of the standard's table, in its order.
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
    {"csiso2022kr", &kReplacement},
    {"hz-gb-2312", &kReplacement},
    {"iso-2022-cn", &kReplacement},
    {"iso-2022-cn-ext", &kReplacement},
    {"iso-2022-kr", &kReplacement},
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

}  // namespace

std::optional<std::string> iconv_to_utf8(std::string_view bytes, const char* from) {
  GError* error = nullptr;
  gsize written = 0;
  gchar* converted =
      g_convert(bytes.data(), static_cast<gssize>(bytes.size()), "UTF-8", from, nullptr, &written, &error);
  if (converted == nullptr) {
    if (error != nullptr) g_error_free(error);
    return std::nullopt;
  }
  std::string out(converted, written);
  g_free(converted);
  return out;
}

const Encoding* encoding_for_label(std::string_view label) {
  label = trim_white_space(label);
  for (const Label& known : kLabels) {
    if (ascii_iequals(label, known.label)) return known.encoding;
  }
  return nullptr;
}

bool is_windows_1252_label(std::string_view label) { return encoding_for_label(label) == &kWindows1252; }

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

std::optional<std::string> decode_to_utf8(std::string_view bytes, const Encoding& encoding) {
  switch (encoding.decoder) {
    case Decoder::Utf8:
    case Decoder::Iconv:
      return iconv_to_utf8(bytes, encoding.iconv_name);
    case Decoder::Windows1252:
      return windows_1252_to_utf8(bytes);
    case Decoder::Utf16Le:
    case Decoder::Utf16Be: {
      // A byte order mark names the byte order, whatever the label says.
      const char* order = encoding.iconv_name;
      if (bytes.starts_with("\xFF\xFE")) {
        order = kUtf16Le.iconv_name;
        bytes.remove_prefix(2);
      } else if (bytes.starts_with("\xFE\xFF")) {
        order = kUtf16Be.iconv_name;
        bytes.remove_prefix(2);
      }
      return iconv_to_utf8(bytes, order);
    }
    case Decoder::Replacement:
      // Encodings that can smuggle markup past a reader: nothing of them is shown.
      return bytes.empty() ? std::string() : std::string("\xEF\xBF\xBD");
    case Decoder::XUserDefined: {
      std::string out;
      out.reserve(bytes.size() * 3);
      for (const char c : bytes) {
        const auto byte = static_cast<std::uint8_t>(c);
        if (byte < 0x80) {
          out.push_back(c);
        } else {
          append_utf8(out, 0xF780 + (byte - 0x80));
        }
      }
      return out;
    }
  }
  return std::nullopt;
}

}  // namespace larkspine::mail::mime::parse
