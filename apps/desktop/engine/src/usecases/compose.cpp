/*
 * Turns what the user entered in a compose window into the pieces of an outgoing MIME message, or
 * into a MailError that carries a diagnostic code. Recipient text and the account's address become
 * checked mailbox addresses, while picked paths are read from disk and combined with the body and
 * the attachments the draft already had into a ComposeContent. outgoing_message then joins
 * addresses, subject and content. Nothing here keeps state between calls. Reading files does not
 * consult the picker's grants, so check_picked_attachments has to pass before
 * prepare_compose_content runs.
 */
#include "usecases/compose.hpp"

#include <larkspine/mail/core/limits.hpp>
#include <larkspine/mail/core/log.hpp>
#include <larkspine/mail/core/text.hpp>
#include <larkspine/mail/desktop/log_targets.hpp>
#include <larkspine/mail/mime/filename.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <utility>

namespace larkspine::mail::desktop {

namespace {

// An empty `message` keeps the text that new_mail_error set for the kind; too_large relies on
// this.
MailError described(MailErrorKind kind, std::string_view message, std::string_view diagnostic) {
  MailError error = new_mail_error(kind);
  if (!message.empty()) error = with_message(std::move(error), message);
  return with_diagnostic(std::move(error), diagnostic);
}

// Takes the errno value as an argument because the logging call may change errno. The system's
// text goes to the log only; the user sees the fixed sentence.
MailError read_failed(int os_error) {
  log::error(kCommandsLogTarget, "compose.attachment_read_failed", {{"error", std::string(std::strerror(os_error))}});
  return described(MailErrorKind::StorageFailure, "That attachment could not be read. Check the file and try again.",
                   "compose.attachment_read_failed");
}

MailError too_large() { return described(MailErrorKind::AttachmentTooLarge, "", "compose.attachment_too_large"); }

// The path's last component when it is an ordinary name.
std::optional<std::string_view> last_component(std::string_view path) {
  // "/tmp/a.pdf" gives "a.pdf" and a bare "a.pdf" gives itself, but "/tmp/" leaves an empty name
  // and so none.
  const std::size_t slash = path.find_last_of('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  return name;
}

// Closes the descriptor on every path out of the load of one file.
struct FileDescriptor {
  // -1 means nothing to close. The struct can still be copied, and a copy would close the same
  // descriptor a second time, so keep a single instance.
  int fd = -1;
  ~FileDescriptor() {
    if (fd >= 0) ::close(fd);
  }
};

// `total` is the running byte count of the files loaded before this one; it grows only when this
// file loads completely.
Result<mime::OutgoingAttachment> load_one(const std::string& path, std::uint64_t& total) {
  // Non-blocking, so a FIFO or device given as a path fails instead of hanging.
  FileDescriptor file{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
  if (file.fd < 0) return std::unexpected(read_failed(errno));
  struct stat info {};
  // Asks the open descriptor, not the path, so the checks apply to the very file that is read
  // below, even if the path is replaced meanwhile.
  if (::fstat(file.fd, &info) != 0 || info.st_size < 0) return std::unexpected(too_large());
  // Only a regular file is attached: a FIFO, socket or device has no size to
  // check and would read as something the user did not pick (or as nothing).
  if (!S_ISREG(info.st_mode)) return std::unexpected(read_failed(S_ISDIR(info.st_mode) ? EISDIR : EINVAL));
  const auto size = static_cast<std::uint64_t>(info.st_size);
  if (size > kMaxAttachmentFileBytes) return std::unexpected(too_large());
  // No message can hold more than the largest message the builder's output
  // may be; stop before reading what could never be sent.
  if (total + size > kMaxMessageBytes) return std::unexpected(too_large());

  std::vector<std::uint8_t> bytes;
  bytes.reserve(static_cast<std::size_t>(size));
  // One byte above the limit: a file of exactly the limit still ends with a read of 0, while a
  // longer one yields that extra byte and is refused. The size from fstat is only a first check,
  // as the file may change afterwards.
  constexpr std::size_t kCap = kMaxAttachmentFileBytes + 1;
  std::array<std::uint8_t, 64 * 1024> buffer{};
  while (bytes.size() < kCap) {
    const std::size_t want = std::min(buffer.size(), kCap - bytes.size());
    const ssize_t n = ::read(file.fd, buffer.data(), want);
    if (n < 0) {
      // A signal interrupted the read before any byte arrived, so the same read is tried again.
      if (errno == EINTR) continue;
      return std::unexpected(read_failed(errno));
    }
    if (n == 0) break;
    bytes.insert(bytes.end(), buffer.begin(), buffer.begin() + n);
    // The file grew while it was read.
    if (bytes.size() > kMaxAttachmentFileBytes || total + bytes.size() > kMaxMessageBytes) {
      return std::unexpected(too_large());
    }
  }
  // Counts the bytes really read, which may be fewer than fstat reported if the file shrank.
  total += bytes.size();

  const auto name = last_component(path);
  const bool usable = name && is_valid_utf8(*name);
  // A backslash is a character of a local file's name, not a separator.
  std::string filename = mime::safe_attachment_filename(usable ? std::optional<std::string_view>(*name) : std::nullopt,
                                                        mime::PathSeparators::SlashOnly)
                             .name;
  return mime::OutgoingAttachment{std::move(filename), std::string(mime_type_for_file_name(path)), std::move(bytes)};
}

// Copies byte for byte without any change of encoding; a char holding 0xFF becomes 255 whether
// char is signed or not.
std::vector<std::uint8_t> to_bytes(const std::string& text) { return {text.begin(), text.end()}; }

}  // namespace

Result<std::vector<MailboxAddress>> parse_recipient_list(std::string_view text) {
  std::vector<MailboxAddress> out;
  std::size_t start = 0;
  // `start` may equal the size after a trailing separator: for "a," it goes 0, 2, 3. At 2 substr
  // still returns an empty piece; at 3 it would throw, but the loop has ended.
  while (start <= text.size()) {
    std::size_t end = text.find_first_of(",;\n", start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view piece = trim_white_space(text.substr(start, end - start));
    start = end + 1;
    if (piece.empty()) continue;
    auto normalized = normalize_mailbox_address(piece);
    // The domain goes out in its ASCII form, in the headers and the envelope alike.
    auto domain = normalized ? mime::outgoing_domain(normalized->domain) : std::nullopt;
    if (!domain) {
      return std::unexpected(described(MailErrorKind::PolicyViolation, "One of the recipient addresses is not valid.",
                                       "compose.invalid_recipient"));
    }
    out.push_back(new_mailbox_address(std::nullopt, std::move(normalized->local_part), std::move(*domain)));
  }
  return out;
}

// Judges by the name alone, never the file's content. The returned view points at a string
// literal, so it outlives `path`.
std::string_view mime_type_for_file_name(std::string_view path) {
  constexpr std::string_view kDefault = "application/octet-stream";
  struct Row {
    std::string_view extension;
    std::string_view mime_type;
  };
  // Extensions must be written in lower case here, since the lookup lowers only the file's own
  // extension.
  static constexpr std::array<Row, 25> kTable = {{
      {"pdf", "application/pdf"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"svg", "image/svg+xml"},
      {"txt", "text/plain"},
      {"log", "text/plain"},
      {"md", "text/plain"},
      {"csv", "text/csv"},
      {"json", "application/json"},
      {"xml", "application/xml"},
      {"zip", "application/zip"},
      {"gz", "application/gzip"},
      {"tgz", "application/gzip"},
      {"doc", "application/msword"},
      {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {"xls", "application/vnd.ms-excel"},
      {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {"ppt", "application/vnd.ms-powerpoint"},
      {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
      {"asc", "application/pgp-keys"},
      {"pgp", "application/pgp-keys"},
      {"gpg", "application/pgp-keys"},
  }};
  const auto name = last_component(path);
  if (!name) return kDefault;
  const std::size_t dot = name->find_last_of('.');
  // A leading dot marks a hidden file, not an extension: ".pdf" gets the default, while "a.tar.gz"
  // is looked up as "gz".
  if (dot == std::string_view::npos || dot == 0) return kDefault;
  const std::string_view extension = name->substr(dot + 1);
  if (extension.empty() || !is_valid_utf8(extension)) return kDefault;
  const std::string lower = to_ascii_lower(extension);
  for (const Row& row : kTable) {
    if (row.extension == lower) return row.mime_type;
  }
  return kDefault;
}

// All or nothing: the first file that fails drops those already loaded. A path listed twice is
// read and counted twice.
Result<std::vector<mime::OutgoingAttachment>> load_compose_attachments(const std::vector<std::string>& paths) {
  if (paths.size() > kMaxAttachmentPaths) {
    return std::unexpected(described(MailErrorKind::PolicyViolation, "Too many attachments were selected.",
                                     "compose.attachment_count_exceeded"));
  }
  std::vector<mime::OutgoingAttachment> out;
  out.reserve(paths.size());
  std::uint64_t total = 0;
  for (const std::string& path : paths) {
    auto loaded = load_one(path, total);
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    out.push_back(std::move(*loaded));
  }
  return out;
}

// Consumes the kept attachments of `input`, but only after all picked files have loaded; on
// failure `input` is unchanged.
Result<ComposeContent> prepare_compose_content(ComposeInput& input) {
  ComposeContent content;
  // The text body is left out only when it is empty and there is HTML; with neither, the message
  // gets an empty text body.
  if (!input.body_text.empty() || !input.body_html) content.body_text = input.body_text;
  content.body_html = input.body_html;
  auto loaded = load_compose_attachments(input.attachment_paths);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  content.attachments = std::move(*loaded);
  for (auto& kept : input.existing_attachments) {
    // A content id alone is enough to make a part inline. An inline part without one uses its file
    // name as the id.
    if (kept.inline_ || kept.content_id) {
      content.inline_parts.push_back(mime::OutgoingInlinePart{kept.content_id.value_or(kept.filename),
                                                              std::move(kept.mime_type), to_bytes(kept.bytes)});
      continue;
    }
    content.attachments.push_back(
        mime::OutgoingAttachment{std::move(kept.filename), std::move(kept.mime_type), to_bytes(kept.bytes)});
  }
  // The entries' strings were moved from above, so they are dropped rather than left half empty.
  input.existing_attachments.clear();
  return content;
}

// `message` is the text shown when the address is unusable. A display name of only white space
// counts as none; any other is kept untrimmed.
Result<MailboxAddress> derive_sender(std::string_view display_name, std::string_view email_address,
                                     std::string_view message) {
  auto normalized = normalize_mailbox_address(email_address);
  auto domain = normalized ? mime::outgoing_domain(normalized->domain) : std::nullopt;
  if (!domain) {
    return std::unexpected(
        described(MailErrorKind::AccountConfigurationInvalid, message, "compose.invalid_sender_address"));
  }
  std::optional<std::string> name;
  if (!trim_white_space(display_name).empty()) name = std::string(display_name);
  return new_mailbox_address(std::move(name), std::move(normalized->local_part), std::move(*domain));
}

// The reason given in the input wins over `fallback`.
MailError unsupported_content_error(const ComposeInput& input, std::string_view fallback, std::string_view diagnostic) {
  const std::string reason = input.unsupported_content_reason.value_or(std::string(fallback));
  return with_diagnostic(with_message(new_mail_error(MailErrorKind::PolicyViolation), reason), diagnostic);
}

// Copies field by field, so a new field of ComposeContent reaches the message only if it is moved
// here too.
mime::OutgoingMessage outgoing_message(MailboxAddress from, std::vector<MailboxAddress> to,
                                       std::vector<MailboxAddress> cc, std::vector<MailboxAddress> bcc,
                                       std::string subject, ComposeContent content) {
  mime::OutgoingMessage message;
  message.from = std::move(from);
  message.to = std::move(to);
  message.cc = std::move(cc);
  message.bcc = std::move(bcc);
  message.subject = std::move(subject);
  message.body_text = std::move(content.body_text);
  message.body_html = std::move(content.body_html);
  message.attachments = std::move(content.attachments);
  message.inline_parts = std::move(content.inline_parts);
  return message;
}

// Stops at the first path without a grant. Existing attachments need no check, as they arrive as
// bytes and not as paths.
Result<void> check_picked_attachments(const LocalFileGrants& picked, const ComposeInput& input) {
  for (const std::string& path : input.attachment_paths) {
    if (picked.may_read(path)) continue;
    return std::unexpected(with_diagnostic(with_message(new_mail_error(MailErrorKind::PolicyViolation),
                                                        "That file was not picked in this window. Attach it again."),
                                           "compose.attachment_not_picked"));
  }
  return {};
}

}  // namespace larkspine::mail::desktop
