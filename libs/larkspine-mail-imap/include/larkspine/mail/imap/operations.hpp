// Mailbox operations over an open session: SELECT, LIST, metadata and body
// fetches, search, LOGOUT; flag changes, moves, expunge and APPEND.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "larkspine/mail/core/error.hpp"
#include "larkspine/mail/core/flags.hpp"
#include "larkspine/mail/core/limits.hpp"
#include "larkspine/mail/imap/runner.hpp"
#include "larkspine/mail/imap/session.hpp"

namespace larkspine::mail::imap {

// Largest piece of a body requested at once.
inline constexpr std::size_t kBodyChunkBytes = 512u * 1024;
// Only this much of a metadata item is searched for the end of its header.
inline constexpr std::size_t kMaxHeaderBlockBytes = 1024u * 1024;

struct MailboxStatus {
  std::uint32_t uid_validity = 0;
  std::uint32_t uid_next = 0;
  std::uint32_t exists = 0;
  std::optional<std::uint64_t> highest_modseq;
};

struct FetchedMetadata {
  std::uint32_t uid = 0;
  std::uint32_t size = 0;
  std::optional<std::int64_t> internal_date;
  std::optional<std::uint64_t> modseq;
  Flags flags;
  std::string header;
};

[[nodiscard]] asio::awaitable<Result<MailboxStatus>> select_mailbox(ImapSession& session, std::string name);
// The UIDNEXT of the mailbox the status was selected with: the SELECT's, or
// for a server that sends none, one past the highest UID (UID FETCH *), and
// 1 when the mailbox is empty.
[[nodiscard]] asio::awaitable<Result<std::uint32_t>> uid_next_of(ImapSession& session, const MailboxStatus& status);
[[nodiscard]] asio::awaitable<Result<std::vector<ImapListEntry>>> list(ImapSession& session);
// Whether a LIST answer holds `name`: INBOX in any letter case, every other
// mailbox exactly as listed.
[[nodiscard]] bool lists_mailbox(const std::vector<ImapListEntry>& entries, std::string_view name);
[[nodiscard]] asio::awaitable<Result<std::vector<FetchedMetadata>>> fetch_metadata(
    ImapSession& session, std::uint32_t first, std::optional<std::uint32_t> last,
    std::optional<std::uint64_t> changed_since);
// fetch_metadata without the header blocks (`header` stays empty): for a
// reader that fetches the messages it keeps whole anyway.
[[nodiscard]] asio::awaitable<Result<std::vector<FetchedMetadata>>> fetch_metadata_without_headers(
    ImapSession& session, std::uint32_t first, std::optional<std::uint32_t> last);
// The same for the given UIDs only (any order, sent as one UID set): the
// items the server answers for them, unsolicited ones for other UIDs left out.
[[nodiscard]] asio::awaitable<Result<std::vector<FetchedMetadata>>> fetch_metadata_without_headers(
    ImapSession& session, std::span<const std::uint32_t> uids);
// UID SEARCH UID first:* in the selected mailbox: its UIDs from `first` up,
// ascending, each once. As with "first:*" anywhere, a `first` beyond the
// highest UID answers the highest one.
[[nodiscard]] asio::awaitable<Result<std::vector<std::uint32_t>>> search_uids_from(ImapSession& session,
                                                                                   std::uint32_t first);
// The same UIDs by UID FETCH first:* (UID): for a server whose search
// answers nothing where the mailbox holds messages.
[[nodiscard]] asio::awaitable<Result<std::vector<std::uint32_t>>> fetch_uids_from(ImapSession& session,
                                                                                  std::uint32_t first);
[[nodiscard]] asio::awaitable<Result<std::string>> fetch_body(ImapSession& session, std::uint32_t uid);
// Body fetches of many messages with up to kMaxCommandsInFlight commands in
// flight: a size probe per kSizeProbeUids UIDs whose size is not known yet,
// then the pieces, one piece in flight per message, with the limits and checks
// of fetch_body. Each command has its own deadline.
inline constexpr std::size_t kMaxCommandsInFlight = 16;
inline constexpr std::size_t kSizeProbeUids = 100;

struct FetchedBody {
  std::uint32_t uid = 0;
  Result<std::string> body;  // the message bytes, or why this message failed
};

// One entry per distinct UID, ascending. A message's own failure (refused,
// over the size limit, not returned) leaves the others; a broken connection
// fails every message not complete by then with its error.
[[nodiscard]] asio::awaitable<Result<std::vector<FetchedBody>>> fetch_bodies(ImapSession& session,
                                                                             std::vector<std::uint32_t> uids);
// The same for messages whose metadata was just fetched in this session: each
// RFC822.SIZE it holds is taken as the message's size, so only a message
// without one (size 0) is probed.
[[nodiscard]] asio::awaitable<Result<std::vector<FetchedBody>>> fetch_bodies(ImapSession& session,
                                                                             std::span<const FetchedMetadata> items);
[[nodiscard]] asio::awaitable<Result<FetchedItem>> fetch_body_chunk(ImapSession& session, std::uint32_t uid,
                                                                    std::string items, std::string operation,
                                                                    std::chrono::milliseconds timeout);
// UID SEARCH TEXT in the selected mailbox; non-ASCII text names its charset.
[[nodiscard]] asio::awaitable<Result<std::vector<std::uint32_t>>> search_text(ImapSession& session, std::string text);
// UID SEARCH HEADER Message-ID in the selected mailbox: the messages whose
// Message-ID field holds `message_id` (ASCII only).
[[nodiscard]] asio::awaitable<Result<std::vector<std::uint32_t>>> search_message_id(ImapSession& session,
                                                                                    std::string message_id);
[[nodiscard]] asio::awaitable<Result<void>> logout(ImapSession& session);

// The header block of a metadata item: up to the first blank line within 1 MiB.
[[nodiscard]] std::string header_block_of(const FetchedItem& item);

// Replace sets exactly these flags (FLAGS); Add and Remove change only the
// given ones (+FLAGS / -FLAGS) and keep what other clients set.
enum class FlagStoreMode : std::uint8_t { Replace, Add, Remove };

// The diagnostic of a STORE the server answered OK without showing it done.
inline constexpr std::string_view kStoreNotConfirmed = "imap.store_flags.not_confirmed";

// A STORE counts as done only when the server's FETCH answer for the UID
// shows the flags as asked: a server may answer OK to a STORE that changed
// nothing (a message gone, no right to change it). Without such an answer
// the UID's flags are fetched once: a server may also leave the answer out
// for a message whose flags were already as asked. Without UIDPLUS the UID
// is first fetched (UID FETCH n (UID)): a server may answer a UID it no
// longer holds with another message, so an answer naming another UID sends
// no STORE, and a \Deleted such a server set on another message in the
// STORE's answer is taken back. Not shown: a failure,
// MailboxStateInvalid with kStoreNotConfirmed. Answers the message's flags
// as shown after the change; none when nothing was sent (nothing to add or
// remove).
[[nodiscard]] asio::awaitable<Result<std::optional<Flags>>> store_flags(ImapSession& session, std::uint32_t uid,
                                                                        Flags flags,
                                                                        FlagStoreMode mode = FlagStoreMode::Replace);
[[nodiscard]] bool is_store_not_confirmed(const MailError& error);

// The diagnostic of a move the server answered OK without showing it done.
inline constexpr std::string_view kMoveNotConfirmed = "imap.move.not_confirmed";

// UID MOVE with MOVE, else UID COPY and +FLAGS (\Deleted) on the original.
// Without UIDPLUS the UID is first fetched, with its Message-ID for a MOVE:
// an answer naming another UID (or none) sends nothing. Done only when the
// server shows it: a MOVE by a readable COPYUID, a VANISHED naming the UID
// or the EXPUNGE of the message's own sequence number (known without
// UIDPLUS only) in its answer, else by a message of its Message-ID (the one
// fetched, else `message_id`, the one the caller knows) in the destination
// (SELECTed, then the source again, which must no longer hold the UID); a
// COPY by its COPYUID, else by the STORE's answer (or a fetch of the UID's
// flags) showing the original \Deleted. Not shown:
// MailboxStateInvalid with kMoveNotConfirmed. Answers the message's UID in
// the destination when the server named it.
[[nodiscard]] asio::awaitable<Result<std::optional<std::uint32_t>>> move_or_copy_by_uid(
    ImapSession& session, std::uint32_t uid, std::string destination,
    std::optional<std::string> message_id = std::nullopt);
[[nodiscard]] bool is_move_not_confirmed(const MailError& error);
// One UID FETCH of the UIDs with their Message-ID fields in the selected
// mailbox: the Message-ID of each UID the server names, for a move that
// may need it (move_or_copy_by_uid's `message_id`). UIDs gone or without a
// printable Message-ID are left out.
[[nodiscard]] asio::awaitable<Result<std::map<std::uint32_t, std::string>>> fetch_message_ids(
    ImapSession& session, std::vector<std::uint32_t> uids);
[[nodiscard]] asio::awaitable<Result<void>> uid_expunge(ImapSession& session, std::vector<std::uint32_t> uids);
// The message bytes must outlive the call; they are written without a copy.
[[nodiscard]] asio::awaitable<Result<CommandResponses>> append_message(ImapSession& session, std::string mailbox,
                                                                       Flags flags, std::string_view message);

// The quoted wire form of a mailbox name for this session, the name itself
// unchanged: a non-ASCII name needs the server's UTF8=ACCEPT and is preceded
// by ENABLE UTF8=ACCEPT the first time in a session.
[[nodiscard]] asio::awaitable<Result<std::string>> mailbox_argument(ImapSession& session, std::string_view name);

}  // namespace larkspine::mail::imap
