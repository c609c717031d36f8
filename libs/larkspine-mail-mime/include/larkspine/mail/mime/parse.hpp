// Parsing of one raw RFC 5322 message within hard limits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <larkspine/mail/core/address.hpp>
#include <larkspine/mail/core/error.hpp>
#include <larkspine/mail/core/limits.hpp>

#include "larkspine/mail/mime/filename.hpp"
#include "larkspine/mail/mime/sanitize.hpp"

namespace larkspine::mail::mime {

inline constexpr std::size_t MAX_HEADER_BYTES = 1024 * 1024;
inline constexpr std::size_t MAX_HEADER_LINE_BYTES = 16 * 1024;
inline constexpr std::size_t MAX_HEADER_COUNT = 1024;
inline constexpr std::size_t MAX_MIME_PARTS = 512;
inline constexpr std::size_t MAX_MIME_DEPTH = 32;

// Plain text shown of one message, in its text and in its HTML view: past
// either bound only the first part is shown (cut at a line end where there is
// one), followed by TEXT_CUT_NOTICE. Headers and attachments are kept whole.
inline constexpr std::size_t MAX_TEXT_BODY_BYTES = 8 * 1024 * 1024;
inline constexpr std::size_t MAX_TEXT_BODY_LINES = 1'000'000;
inline constexpr std::string_view TEXT_CUT_NOTICE =
    "This message is too long to show in full. Only its first part is shown here.";

inline constexpr std::size_t MAX_ADDRESSES_PER_FIELD = 512;
inline constexpr std::size_t MAX_LIST_ENTRIES_EXAMINED = 512;
inline constexpr std::size_t MAX_REFERENCES = 128;
inline constexpr std::size_t MAX_MESSAGE_ID_BYTES = 998;
inline constexpr std::size_t MAX_MEDIA_TYPE_BYTES = 255;

// A Date field's calendar date and time with its UTC offset.
struct MessageDate {
  std::int32_t year = 0;
  std::uint8_t month = 0;
  std::uint8_t day = 0;
  std::uint8_t hour = 0;
  std::uint8_t minute = 0;
  std::uint8_t second = 0;
  std::int32_t offset_seconds = 0;  // negative west of UTC

  [[nodiscard]] std::int64_t to_unix_seconds() const;
  bool operator==(const MessageDate&) const = default;
};

struct ParsedAttachment {
  SafeFileName filename;
  std::string mime_type;
  std::string part_id;
  std::optional<std::string> content_id;
  std::uint64_t size_bytes = 0;
  bool inline_ = false;  // shown inline rather than offered as a download
};

struct ParsedMessage {
  std::optional<std::string> subject;
  std::vector<MailboxAddress> from;
  std::optional<MailboxAddress> sender;
  std::vector<MailboxAddress> to;
  std::vector<MailboxAddress> cc;
  std::vector<MailboxAddress> bcc;
  std::vector<MailboxAddress> reply_to;
  std::vector<std::string> group_names;
  std::optional<MessageDate> date;
  std::optional<std::string> message_id;
  std::optional<std::string> in_reply_to;
  std::vector<std::string> references;
  std::optional<std::string> text;
  std::optional<std::string> sanitized_html;
  RemoteContentReport remote_content;
  std::vector<ParsedAttachment> attachments;
  std::uint64_t raw_size = 0;
  std::uint64_t part_count = 0;
  std::uint64_t max_depth = 0;
  // Sentences for the reader about what the header fields leave in doubt (a
  // sender named in several From fields), shown among the message's warnings.
  std::vector<std::string> notes;
};

// MimeLimitExceeded for a limit breach, MessageParseFailed when no header block is found.
[[nodiscard]] Result<ParsedMessage> parse_message(std::span<const std::uint8_t> raw);
[[nodiscard]] Result<ParsedMessage> parse_message(std::string_view raw);

// The header fields alone (subject, addresses, ids, date and their notes), read
// as parse_message reads them, within the same limits; no body is read, decoded
// or sanitised.
[[nodiscard]] Result<ParsedMessage> parse_message_header(std::string_view raw);

// Whom a message is from: its first From address, else its Sender.
[[nodiscard]] std::optional<MailboxAddress> message_sender(const ParsedMessage& parsed);

// One attachment's content, found by its position in `attachments`.
struct AttachmentContent {
  std::string bytes;      // decoded; text as UTF-8; a nested message as it is written
  std::string mime_type;  // from the last Content-Type, else the kind's default
  std::string filename;   // the safe file name
};
// Walks the part tree in the order the listing was made (depth at most 64);
// none when the walk does not reach an attachment with that index.
[[nodiscard]] Result<std::optional<AttachmentContent>> attachment_content(std::string_view raw, std::size_t index);

// parse_message's listing and attachment_content(raw, index) from one parse
// of the message, failing as either would; `raw` is let go once the parser
// holds its own copy, so a big message is held twice only briefly.
struct ListedAttachmentContent {
  std::vector<ParsedAttachment> attachments;
  std::optional<AttachmentContent> content;
};
[[nodiscard]] Result<ListedAttachmentContent> listed_attachment_content(std::string raw, std::size_t index);

// Section number of child `index` (0-based) of the part numbered `parent`.
[[nodiscard]] std::string mime_part_path(std::string_view parent, std::size_t index);

}  // namespace larkspine::mail::mime
