#pragma once

// The operations that change one message on the IMAP server. Each opens its
// own session and logs out whatever happened; none touches the local store.

#include <larkspine/mail/core/error.hpp>
#include <larkspine/mail/core/flags.hpp>
#include <larkspine/mail/imap/session.hpp>
#include <larkspine/mail/policy/connection.hpp>
#include <larkspine/mail/policy/server_login.hpp>

#include <asio/awaitable.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace larkspine::mail::desktop::imap_ops {

// The Message-IDs the store holds for messages of a mailbox, by UID: a
// move the server answers without naming the new UID is looked for by them
// in the destination (imap::move_or_copy_by_uid).
using KnownMessageIds = std::map<std::uint32_t, std::string>;

// The Message-IDs the moves of `uids` may need: on a server with MOVE and
// UIDPLUS (whose MOVE is not looked up first and may be answered without
// COPYUID), those `known` lacks are asked for in one FETCH on the selected
// mailbox; a failed FETCH leaves them unknown. Elsewhere `known` as given.
[[nodiscard]] asio::awaitable<KnownMessageIds> message_ids_for_moves(imap::ImapSession& session,
                                                                     const std::vector<std::uint32_t>& uids,
                                                                     KnownMessageIds known);

// SELECTs `mailbox` on the open session and refuses when `expected` is
// missing, 0 or no longer the mailbox's UIDVALIDITY; answers the UIDVALIDITY.
[[nodiscard]] asio::awaitable<Result<std::uint32_t>> check_expected_uid_validity(imap::ImapSession& session,
                                                                                 std::optional<std::uint32_t> expected,
                                                                                 std::string_view mailbox);

[[nodiscard]] asio::awaitable<Result<void>> set_message_flags(policy::ServerLogin login, policy::TlsTrust trust,
                                                              std::optional<std::uint32_t> expected,
                                                              std::string mailbox, std::uint32_t uid, bool seen,
                                                              bool flagged, bool answered);

// `message_id`: the message's Message-ID as the store holds it, if it does;
// a move the server answers without naming the new UID is looked for by it
// in the destination (imap::move_or_copy_by_uid).
[[nodiscard]] asio::awaitable<Result<void>> move_message(policy::ServerLogin login, policy::TlsTrust trust,
                                                         std::optional<std::uint32_t> expected, std::string source,
                                                         std::uint32_t uid, std::string destination,
                                                         std::optional<std::string> message_id = std::nullopt);

// The diagnostic of a delete the server answered without showing it done
// (the message already gone, or not changeable by this account).
inline constexpr std::string_view kDeleteNotConfirmed = "imap.delete.not_confirmed";

// True when the message went to the Trash, false when it was deleted in place.
// Done only as the server shows it (imap::store_flags, imap::move_or_copy_by_uid,
// given `message_id` as move_message is); not shown: MailboxStateInvalid
// with kDeleteNotConfirmed.
[[nodiscard]] asio::awaitable<Result<bool>> delete_message(policy::ServerLogin login, policy::TlsTrust trust,
                                                           std::optional<std::uint32_t> expected, std::string mailbox,
                                                           std::uint32_t uid,
                                                           std::optional<std::string> message_id = std::nullopt);

// The checks of a change that need no server: the UID (not 0) and each
// mailbox name as it would go on the wire (no control characters, bounded).
[[nodiscard]] Result<void> check_change_target(std::string_view mailbox, std::uint32_t uid);
[[nodiscard]] Result<void> check_mailbox_name(std::string_view mailbox);
// The destination of a move, trimmed of white space, must not be empty.
[[nodiscard]] Result<void> check_destination(std::string_view destination);
// Same length and equal with ASCII letters compared without regard to case.
[[nodiscard]] bool same_mailbox(std::string_view a, std::string_view b);

// Sets \Seen, \Flagged and \Answered of one message on the selected mailbox:
// +FLAGS for those true, -FLAGS for those false, so keywords, \Draft and
// \Deleted stay as the server holds them. At most two STOREs, each done only
// when the server's answer shows it (imap::store_flags); the -FLAGS only
// for flags the answer to the +FLAGS still shows.
[[nodiscard]] asio::awaitable<Result<void>> store_system_flags(imap::ImapSession& session, std::uint32_t uid, bool seen,
                                                               bool flagged, bool answered);

// The flag set holding only the named one of "\Seen", "\Flagged" or
// "\Answered" (ASCII case ignored); none for any other name.
[[nodiscard]] std::optional<Flags> system_flag_named(std::string_view flag);

// Sets (or clears) one of "\Seen", "\Flagged", "\Answered" and nothing else:
// the replay of a queued SetFlag. Another flag name is refused.
[[nodiscard]] asio::awaitable<Result<void>> set_message_flag(policy::ServerLogin login, policy::TlsTrust trust,
                                                             std::optional<std::uint32_t> expected, std::string mailbox,
                                                             std::uint32_t uid, std::string flag, bool value);

// After a COPY + \Deleted (a server without MOVE), expunges exactly those
// source UIDs when the server has UIDPLUS; a failure is dropped. Without
// UIDPLUS nothing is sent: a plain EXPUNGE would remove other messages.
asio::awaitable<void> expunge_copied(imap::ImapSession& session, std::vector<std::uint32_t> uids);

}  // namespace larkspine::mail::desktop::imap_ops
