/*
 * Turns the file name a message gives an attachment into one fit to save under, and lists what was
 * altered or looked odd. The steps run in a fixed order, each on the result of the one before:
 * filter the characters, look for signs of a path, keep the last path component, trim its ends,
 * guard reserved names, fill in an empty name, then cut to length. Findings gathers the reasons
 * along the way, and the suspicious flag is worked out from them at the end.
 */
#include "larkspine/mail/mime/filename.hpp"

#include <algorithm>
#include <array>

#include "text/unicode.hpp"

namespace larkspine::mail::mime {
namespace {

// Kept in lower case, since the stem is lowered before it is looked up here.
constexpr std::array<std::string_view, 22> kReservedDeviceNames = {
    "con",  "prn",  "aux",  "nul",  "com1", "com2", "com3", "com4", "com5", "com6", "com7",
    "com8", "com9", "lpt1", "lpt2", "lpt3", "lpt4", "lpt5", "lpt6", "lpt7", "lpt8", "lpt9"};

// Holds a finding once, in the order first seen, so several steps may record the same one.
class Findings {
 public:
  void record(FileNameFinding finding) {
    if (std::find(list_.begin(), list_.end(), finding) == list_.end()) list_.push_back(finding);
  }
  // Moves the list out, so it is called once, after the last record().
  std::vector<FileNameFinding> take() { return std::move(list_); }

 private:
  std::vector<FileNameFinding> list_;
};

// Cuts at most `max_bytes`, moving back to the start of a split character.
std::string_view cut_utf8(std::string_view s, std::size_t max_bytes) {
  if (s.size() <= max_bytes) return s;
  // s[cut] is in range because the string is longer than max_bytes here. Cutting "aé" (61 C3 A9)
  // at 2 lands on A9, steps back to C3 and gives "a".
  std::size_t cut = max_bytes;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  return s.substr(0, cut);
}

}  // namespace

SafeFileName safe_attachment_filename(std::optional<std::string_view> input, PathSeparators path_separators) {
  const std::string_view separators = path_separators == PathSeparators::SlashOnly ? "/" : "/\\";
  SafeFileName result;
  // An absent name ends here with raw_name left unset; a name that is present but empty goes
  // through the steps below.
  if (!input) {
    result.name = std::string(DEFAULT_ATTACHMENT_NAME);
    result.findings = {FileNameFinding::MissingName};
    result.changed = true;
    return result;
  }
  const std::string_view raw = *input;
  Findings findings;

  // Character filter over the first MAX_FILENAME_INPUT_CHARS characters. A run
  // of blanks becomes one: a long one pushes the real extension out of sight
  // (or past the cut), so it is reported like an invisible character.
  std::string filtered;
  filtered.reserve(std::min(raw.size(), std::size_t{4096}));
  std::size_t blank_run = std::string::npos;  // where the current run of blanks starts in `filtered`
  bool run_collapsed = false;
  // Just the first blank of a run is in `filtered`, as its last character, so the replacement
  // swaps that blank for a plain space. A blank standing alone keeps its own form.
  auto end_blank_run = [&] {
    if (run_collapsed) filtered.replace(blank_run, std::string::npos, " ");
    blank_run = std::string::npos;
    run_collapsed = false;
  };
  std::size_t chars = 0;
  // The limit counts characters, not bytes; what lies past it is dropped and shows in `changed`.
  for (std::size_t pos = 0; pos < raw.size() && chars < MAX_FILENAME_INPUT_CHARS; ++chars) {
    const Utf8Char d = decode_utf8_char(raw, pos);
    // Dropped characters leave blank_run alone, so blanks on both sides of one still count as a
    // single run.
    if (text::is_invisible_format(d.code_point)) {
      findings.record(FileNameFinding::InvisibleCharacter);
    } else if (text::is_control(d.code_point)) {
      findings.record(FileNameFinding::ControlCharacter);
    } else if (d.well_formed && is_white_space(d.code_point) && blank_run != std::string::npos) {
      findings.record(FileNameFinding::InvisibleCharacter);
      run_collapsed = true;
    } else if (d.well_formed && is_white_space(d.code_point)) {
      blank_run = filtered.size();
      filtered.append(raw.substr(pos, d.length));
    } else {
      end_blank_run();
      if (d.well_formed) {
        filtered.append(raw.substr(pos, d.length));
      } else {
        append_utf8(filtered, kReplacementCharacter);
      }
    }
    pos += d.length;
  }
  // The input may end inside a run, which nothing in the loop has closed.
  end_blank_run();

  const std::string_view view = filtered;
  // A drive prefix such as "C:" counts whichever separators are in force.
  if ((!view.empty() && separators.find(view[0]) != std::string_view::npos) ||
      (view.size() >= 2 && text::is_ascii_alpha(view[0]) && view[1] == ':')) {
    findings.record(FileNameFinding::AbsolutePath);
  }
  const std::size_t last_sep = view.find_last_of(separators);
  if (last_sep != std::string_view::npos) findings.record(FileNameFinding::PathSeparator);
  // Looks at each whole component, so "a/../b" is reported and "a..b" is not.
  for (std::size_t start = 0;;) {
    const std::size_t end = view.find_first_of(separators, start);
    const std::string_view piece = view.substr(start, end == std::string_view::npos ? end : end - start);
    if (piece == "..") {
      findings.record(FileNameFinding::DotSegment);
      break;
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }

  std::string_view last = last_sep == std::string_view::npos ? view : view.substr(last_sep + 1);
  // An emptied name is replaced by the default further down.
  if (last == "." || last == "..") {
    findings.record(FileNameFinding::DotSegment);
    last = {};
  }

  // Dots go from the end alone: ".profile" keeps its dot, "a.txt. ." becomes "a.txt".
  std::string_view trimmed = last;
  while (!trimmed.empty() && (trimmed.back() == '.' || trimmed.back() == ' ')) trimmed.remove_suffix(1);
  trimmed = trim_white_space_start(trimmed);
  if (trimmed != last) findings.record(FileNameFinding::TrimmedEnds);

  std::string name(trimmed);
  // The stem ends at the first dot, so "CON.tar.gz" gives "con" and becomes "_CON.tar.gz".
  // Trimming has to come first, or "nul " would not match.
  const std::string stem = to_ascii_lower(std::string_view(name).substr(0, name.find('.')));
  if (std::find(kReservedDeviceNames.begin(), kReservedDeviceNames.end(), stem) != kReservedDeviceNames.end()) {
    findings.record(FileNameFinding::ReservedDeviceName);
    name.insert(name.begin(), '_');
  }

  if (text::is_blank(name)) {
    findings.record(FileNameFinding::EmptyName);
    name = std::string(DEFAULT_ATTACHMENT_NAME);
  }

  if (name.size() > MAX_FILENAME_BYTES) {
    findings.record(FileNameFinding::Truncated);
    const std::size_t dot = name.rfind('.');
    const std::size_t ext_len = dot == std::string::npos ? 0 : name.size() - dot - 1;
    // A short extension survives the cut, as it tells what the file is.
    if (dot != std::string::npos && ext_len >= 1 && ext_len <= MAX_EXTENSION_BYTES) {
      const std::string ext = name.substr(dot + 1);
      // Leaves room for the dot and the extension, so the result fits MAX_FILENAME_BYTES. The cut
      // always falls before the last dot, because the name is over the limit.
      std::string shortened(cut_utf8(name, MAX_FILENAME_BYTES - 1 - ext_len));
      shortened.push_back('.');
      shortened.append(ext);
      name = std::move(shortened);
    } else {
      name = std::string(cut_utf8(name, MAX_FILENAME_BYTES - 1));
    }
  }

  result.findings = findings.take();
  result.suspicious = std::any_of(result.findings.begin(), result.findings.end(), [](FileNameFinding f) {
    // Relies on the numeric values of the enumerators, so renumbering them changes what is
    // suspicious.
    const auto code = static_cast<std::uint8_t>(f);
    return code >= 1 && code <= 6;
  });
  // Compared before `name` is moved from, and against the whole input.
  result.changed = name != raw;
  result.name = std::move(name);
  result.raw_name = std::string(raw);
  return result;
}

}  // namespace larkspine::mail::mime
