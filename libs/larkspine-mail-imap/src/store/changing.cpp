#include <algorithm>
#include <array>
#include <charconv>
#include <utility>

#include "larkspine/mail/core/log.hpp"
#include "larkspine/mail/core/text.hpp"
#include "larkspine/mail/imap/errors.hpp"
#include "larkspine/mail/imap/operations.hpp"
#include "larkspine/mail/imap/validate.hpp"
#include "transport/collector.hpp"
#include "transport/imap_connection.hpp"

namespace larkspine::mail::imap {

namespace {

constexpr std::string_view kLogTarget = "larkspine_mail_imap::store";
// An APPEND literal goes out in pieces; each must make progress within the
// operation timeout, so a slow uplink is not cut off mid-upload.
constexpr std::size_t kAppendWriteChunkBytes = 256u * 1024;

std::unexpected<MailError> fail(MailError error) {
  log::warn(kLogTarget, error.diagnostic.value_or(""), {{"kind", std::string(kind_name(error.code))}});
  return std::unexpected(std::move(error));
}

// The flags of the last FETCH answer for `uid` that carried FLAGS.
const Flags* reported_flags(const CommandResponses& responses, std::uint32_t uid) {
  const Flags* reported = nullptr;
  for (const FetchedItem& item : responses.fetches) {
    if (item.uid == uid && item.flags_returned) reported = &item.flags;
  }
  return reported;
}

bool holds_keyword(const Flags& flags, std::string_view keyword) {
  return std::ranges::any_of(flags.keywords, [&](const std::string& held) { return ascii_iequals(held, keyword); });
}

// Whether `reported` shows the STORE of `asked` in `mode` done: every asked
// flag there (Add), none of them (Remove), or exactly them (Replace);
// keywords compared without regard to ASCII case.
bool shows_change(const Flags& reported, const Flags& asked, FlagStoreMode mode) {
  const std::array<std::pair<bool, bool>, 5> system = {{{asked.seen, reported.seen},
                                                        {asked.answered, reported.answered},
                                                        {asked.flagged, reported.flagged},
                                                        {asked.deleted, reported.deleted},
                                                        {asked.draft, reported.draft}}};
  auto keyword_held = [&](const std::string& keyword) { return holds_keyword(reported, keyword); };
  switch (mode) {
    case FlagStoreMode::Add:
      return std::ranges::all_of(system, [](const auto& flag) { return !flag.first || flag.second; }) &&
             std::ranges::all_of(asked.keywords, keyword_held);
    case FlagStoreMode::Remove:
      return std::ranges::none_of(system, [](const auto& flag) { return flag.first && flag.second; }) &&
             std::ranges::none_of(asked.keywords, keyword_held);
    case FlagStoreMode::Replace:
      return std::ranges::all_of(system, [](const auto& flag) { return flag.first == flag.second; }) &&
             std::ranges::all_of(asked.keywords, keyword_held) &&
             std::ranges::all_of(reported.keywords,
                                 [&](const std::string& keyword) { return holds_keyword(asked, keyword); });
  }
  return false;
}

MailError store_not_confirmed_error() {
  return with_message(imap_error(MailErrorKind::MailboxStateInvalid, kStoreNotConfirmed),
                      "The server did not apply this change. The message may have been moved or deleted, or this "
                      "account may not change it.");
}

MailError move_not_confirmed_error() {
  return with_message(imap_error(MailErrorKind::MailboxStateInvalid, kMoveNotConfirmed),
                      "The server did not move this message. It may have been moved or deleted already, or this "
                      "account may not change it.");
}

// The value of the Message-ID field of a header block (unfolded, trimmed);
// none when the block has none or it is not printable ASCII.
std::optional<std::string> message_id_of(std::string_view header) {
  std::string value;
  bool in_field = false;
  while (!header.empty()) {
    const std::size_t end = header.find('\n');
    std::string_view line = header.substr(0, end);
    header.remove_prefix(end == std::string_view::npos ? header.size() : end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    const bool folded = !line.empty() && (line.front() == ' ' || line.front() == '\t');
    if (in_field && folded) {
      value += line;
      continue;
    }
    if (in_field) break;
    constexpr std::string_view kName = "message-id:";
    if (line.size() >= kName.size() && ascii_iequals(line.substr(0, kName.size()), kName)) {
      in_field = true;
      value = line.substr(kName.size());
    }
  }
  const std::string_view trimmed = trim_white_space(value);
  if (trimmed.empty() || !std::ranges::all_of(trimmed, [](char c) { return c > ' ' && c < 0x7f; })) {
    return std::nullopt;
  }
  return std::string(trimmed);
}

// Where the server has the message of a UID in the selected mailbox.
struct Located {
  std::uint32_t sequence = 0;
  std::optional<std::string> message_id;  // asked for with the location only
};

// UID FETCH of the UID alone (or with its Message-ID field): a change acts
// only on a UID the server names. A server may answer a UID above its highest
// with its newest message, under that message's UID; such an answer, or none,
// is no location.
asio::awaitable<Result<std::optional<Located>>> locate(ImapSession& session, const std::string& wire_uid,
                                                       std::uint32_t uid, bool with_message_id,
                                                       std::string_view operation) {
  const std::string items = with_message_id ? " (UID BODY.PEEK[HEADER.FIELDS (MESSAGE-ID)])" : " (UID)";
  auto fetched = co_await run_imap_command(session, "UID FETCH " + wire_uid + items, operation,
                                           MailErrorKind::MailboxStateInvalid, session.operation_timeout);
  if (!fetched) co_return std::unexpected(std::move(fetched.error()));
  for (const FetchedItem& item : fetched->fetches) {
    if (item.uid != uid || item.sequence == 0) continue;
    // An EXPUNGE reported after the FETCH in the same answer renumbers the
    // message, or removes it.
    std::uint32_t sequence = item.sequence;
    const auto& expunged = fetched->expunged_sequences;
    for (std::size_t i = std::min(item.expunges_before, expunged.size()); i < expunged.size(); ++i) {
      if (expunged[i] == sequence) co_return std::optional<Located>{};
      if (expunged[i] < sequence) --sequence;
    }
    Located located{sequence, std::nullopt};
    for (const FetchedSection& section : item.sections) {
      if (!located.message_id) located.message_id = message_id_of(section.data);
    }
    co_return located;
  }
  co_return std::optional<Located>{};
}

std::optional<std::uint32_t> decimal(std::string_view digits) {
  std::uint32_t value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (digits.empty() || error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

// Whether the UID set of a VANISHED response ("4,7:9") holds `uid`.
bool uid_set_holds(std::string_view set, std::uint32_t uid) {
  while (!set.empty()) {
    const std::size_t comma = set.find(',');
    const std::string_view member = set.substr(0, comma);
    set.remove_prefix(comma == std::string_view::npos ? set.size() : comma + 1);
    const std::size_t colon = member.find(':');
    const auto first = decimal(member.substr(0, colon));
    const auto last = colon == std::string_view::npos ? first : decimal(member.substr(colon + 1));
    if (first && last && std::min(*first, *last) <= uid && uid <= std::max(*first, *last)) return true;
  }
  return false;
}

// Whether the answer reports the message of `uid` removed: a VANISHED naming
// the UID, or, where its sequence number before the command is known, the
// EXPUNGE of that number (each earlier EXPUNGE below it moving it down by
// one).
bool reports_removed(const CommandResponses& responses, std::uint32_t uid, std::optional<std::uint32_t> sequence) {
  if (std::ranges::any_of(responses.vanished, [&](const std::string& set) { return uid_set_holds(set, uid); })) {
    return true;
  }
  if (!sequence) return false;
  std::uint32_t at = *sequence;
  for (const std::uint32_t expunged : responses.expunged_sequences) {
    if (expunged == at) return true;
    if (expunged < at) --at;
  }
  return false;
}

// Whether a MOVE answered without a sign of it took the message after all:
// `destination` holds a message with its Message-ID and the source, selected
// again (with the UIDVALIDITY it had), no longer holds the UID.
asio::awaitable<Result<bool>> moved_after_all(ImapSession& session, const std::string& destination,
                                              const std::string& wire_uid, std::uint32_t uid,
                                              const std::string& message_id) {
  // A Message-ID that cannot be searched for is checked before the source is
  // left, so that a failure never leaves the destination selected.
  auto searchable = validate_search_text(message_id);
  if (!searchable || !is_ascii(*searchable)) co_return false;
  const SelectedMailbox source = *session.selection;
  auto selected = co_await select_mailbox(session, destination);
  if (!selected) co_return std::unexpected(std::move(selected.error()));
  auto found = co_await search_message_id(session, message_id);
  // The source again, also after a failed search: the next change of a bulk
  // must not run in the destination.
  auto back = co_await select_mailbox(session, source.name);
  if (!back) co_return std::unexpected(std::move(back.error()));
  if (back->uid_validity != source.uid_validity) {
    co_return fail(imap_error(MailErrorKind::UidValidityChanged, "imap.move.source_uid_validity_changed"));
  }
  if (!found) co_return std::unexpected(std::move(found.error()));
  if (found->empty()) co_return false;
  // A copy of the message may have been there before.
  auto left = co_await locate(session, wire_uid, uid, false, "move_check");
  if (!left) co_return std::unexpected(std::move(left.error()));
  co_return !left->has_value();
}

// A STORE of `flags` in `mode` that counts only when the server shows it
// (see store_flags); none shown: nothing, and the caller says what failed.
asio::awaitable<Result<const Flags*>> shown_store(ImapSession& session, const std::string& wire_uid, std::uint32_t uid,
                                                  const Flags& flags, const std::string& list, FlagStoreMode mode,
                                                  std::string_view operation, std::string_view check_operation,
                                                  CommandResponses& responses) {
  const char* item = mode == FlagStoreMode::Replace ? " FLAGS ("
                     : mode == FlagStoreMode::Add   ? " +FLAGS ("
                                                    : " -FLAGS (";
  auto stored = co_await run_imap_command(session, "UID STORE " + wire_uid + item + list + ")", operation,
                                          MailErrorKind::MailboxStateInvalid, session.operation_timeout);
  if (!stored) co_return std::unexpected(std::move(stored.error()));
  responses = std::move(*stored);
  if (!session.capabilities.uidplus && !reported_flags(responses, uid) && flags.deleted &&
      mode != FlagStoreMode::Remove) {
    // An answer only for other UIDs: a server that took a UID gone since it
    // was looked up for another message. The \Deleted it set there is taken
    // back, so that no EXPUNGE removes a message the user never chose.
    for (const FetchedItem& other : responses.fetches) {
      if (!other.uid || *other.uid == uid || !other.flags_returned || !other.flags.deleted) continue;
      auto wire_other = validate_uid(*other.uid);
      if (!wire_other) continue;
      auto restored =
          co_await run_imap_command(session, "UID STORE " + *wire_other + " -FLAGS (\\Deleted)", "store_take_back",
                                    MailErrorKind::MailboxStateInvalid, session.operation_timeout);
      if (!restored) co_return std::unexpected(std::move(restored.error()));
    }
  }
  if (!reported_flags(responses, uid)) {
    // No answer for the UID: gone, or left out because its flags were
    // already as asked. Its flags as they are now tell which.
    auto checked = co_await run_imap_command(session, "UID FETCH " + wire_uid + " (UID FLAGS)", check_operation,
                                             MailErrorKind::MailboxStateInvalid, session.operation_timeout);
    if (!checked) co_return std::unexpected(std::move(checked.error()));
    responses = std::move(*checked);
  }
  const Flags* reported = reported_flags(responses, uid);
  if (reported == nullptr || !shows_change(*reported, flags, mode)) co_return nullptr;
  co_return reported;
}

}  // namespace

asio::awaitable<Result<std::optional<Flags>>> store_flags(ImapSession& session, std::uint32_t uid, Flags flags,
                                                          FlagStoreMode mode) {
  if (auto writable = ensure_writable_selection(session); !writable) co_return fail(std::move(writable.error()));
  auto wire_uid = validate_uid(uid);
  if (!wire_uid) co_return fail(std::move(wire_uid.error()));
  auto list = flags_to_imap(flags);
  if (!list) co_return fail(std::move(list.error()));
  // Adding or removing nothing changes nothing.
  if (mode != FlagStoreMode::Replace && list->empty()) co_return std::optional<Flags>{};
  if (!session.capabilities.uidplus) {
    auto located = co_await locate(session, *wire_uid, uid, false, "store_flags_check");
    if (!located) co_return std::unexpected(std::move(located.error()));
    if (!*located) co_return fail(store_not_confirmed_error());
  }
  CommandResponses responses;
  auto reported =
      co_await shown_store(session, *wire_uid, uid, flags, *list, mode, "store_flags", "store_flags_check", responses);
  if (!reported) co_return std::unexpected(std::move(reported.error()));
  if (*reported == nullptr) co_return fail(store_not_confirmed_error());
  co_return std::optional<Flags>{**reported};
}

bool is_store_not_confirmed(const MailError& error) {
  return error.code == MailErrorKind::MailboxStateInvalid && error.diagnostic == kStoreNotConfirmed;
}

bool is_move_not_confirmed(const MailError& error) {
  return error.code == MailErrorKind::MailboxStateInvalid && error.diagnostic == kMoveNotConfirmed;
}

asio::awaitable<Result<std::optional<std::uint32_t>>> move_or_copy_by_uid(ImapSession& session, std::uint32_t uid,
                                                                          std::string destination,
                                                                          std::optional<std::string> message_id) {
  if (auto writable = ensure_writable_selection(session); !writable) co_return fail(std::move(writable.error()));
  auto wire_uid = validate_uid(uid);
  if (!wire_uid) co_return fail(std::move(wire_uid.error()));
  auto quoted = co_await mailbox_argument(session, destination);
  if (!quoted) co_return fail(std::move(quoted.error()));
  // A server with UIDPLUS names the new UID of what it copied or moved
  // (COPYUID). Without it the UID is first looked up: a change acts only on
  // a UID the server names, and a move is then told by its sequence number
  // and its Message-ID.
  std::optional<Located> located;
  if (!session.capabilities.uidplus) {
    auto found = co_await locate(session, *wire_uid, uid, session.capabilities.move, "move_check");
    if (!found) co_return std::unexpected(std::move(found.error()));
    if (!*found) co_return fail(move_not_confirmed_error());
    located = std::move(**found);
  }
  if (session.capabilities.move) {
    auto moved = co_await run_imap_command(session, "UID MOVE " + *wire_uid + " " + *quoted, "move",
                                           MailErrorKind::MailboxStateInvalid, session.operation_timeout);
    if (!moved) co_return std::unexpected(std::move(moved.error()));
    // A moved message leaves the source: the server names its new UID
    // (COPYUID) or reports it removed. An EXPUNGE counts only where the
    // sequence number is known and it is that message's: another client may
    // expunge another message in the same moment (with UIDPLUS, whose MOVE
    // is not looked up first, a move without a readable COPYUID is not taken
    // on an EXPUNGE alone). A look at the UID afterwards alone could not
    // tell a move from a message already gone.
    if (moved->returned_uid) co_return moved->returned_uid;
    if (reports_removed(*moved, uid, located ? std::optional(located->sequence) : std::nullopt)) {
      co_return std::nullopt;
    }
    // Neither (COPYUID is only a SHOULD for MOVE): the server may report the
    // removal later, or never. The destination tells.
    if (located && located->message_id) message_id = located->message_id;
    if (message_id) {
      auto after_all = co_await moved_after_all(session, destination, *wire_uid, uid, *message_id);
      if (!after_all) co_return std::unexpected(std::move(after_all.error()));
      if (*after_all) co_return std::nullopt;
    }
    co_return fail(move_not_confirmed_error());
  }
  auto copied = co_await run_imap_command(session, "UID COPY " + *wire_uid + " " + *quoted, "copy",
                                          MailErrorKind::MailboxStateInvalid, session.operation_timeout);
  if (!copied) co_return std::unexpected(std::move(copied.error()));
  // No EXPUNGE here: it would remove every \Deleted message of the mailbox.
  Flags deleted;
  deleted.deleted = true;
  if (copied->returned_uid) {
    // The COPYUID shows the copy made; the original is marked as it goes.
    auto marked =
        co_await run_imap_command(session, "UID STORE " + *wire_uid + " +FLAGS (\\Deleted)", "move_mark_deleted",
                                  MailErrorKind::MailboxStateInvalid, session.operation_timeout);
    if (!marked) co_return std::unexpected(std::move(marked.error()));
    co_return copied->returned_uid;
  }
  // Without a COPYUID the original marked \Deleted stands for the move: a
  // COPY answered OK for a message that is still there copied it.
  CommandResponses responses;
  auto marked = co_await shown_store(session, *wire_uid, uid, deleted, "\\Deleted", FlagStoreMode::Add,
                                     "move_mark_deleted", "move_mark_deleted_check", responses);
  if (!marked) co_return std::unexpected(std::move(marked.error()));
  if (*marked == nullptr) co_return fail(move_not_confirmed_error());
  co_return std::nullopt;
}

asio::awaitable<Result<std::map<std::uint32_t, std::string>>> fetch_message_ids(ImapSession& session,
                                                                                std::vector<std::uint32_t> uids) {
  if (auto selected = ensure_mailbox_selected(session); !selected) co_return fail(std::move(selected.error()));
  std::map<std::uint32_t, std::string> found;
  if (uids.empty()) co_return found;
  auto set = validate_uid_list(uids);
  if (!set) co_return fail(std::move(set.error()));
  auto fetched =
      co_await run_imap_command(session, "UID FETCH " + *set + " (UID BODY.PEEK[HEADER.FIELDS (MESSAGE-ID)])",
                                "fetch_message_ids", MailErrorKind::MailboxStateInvalid, session.operation_timeout);
  if (!fetched) co_return std::unexpected(std::move(fetched.error()));
  for (const FetchedItem& item : fetched->fetches) {
    // Only the UIDs asked for: a server may answer others.
    if (!item.uid || std::ranges::find(uids, *item.uid) == uids.end()) continue;
    for (const FetchedSection& section : item.sections) {
      if (auto message_id = message_id_of(section.data)) {
        found.emplace(*item.uid, std::move(*message_id));
        break;
      }
    }
  }
  co_return found;
}

asio::awaitable<Result<void>> uid_expunge(ImapSession& session, std::vector<std::uint32_t> uids) {
  if (auto writable = ensure_writable_selection(session); !writable) co_return fail(std::move(writable.error()));
  if (uids.empty() || !session.capabilities.uidplus) co_return Result<void>{};
  auto set = validate_uid_list(uids);
  if (!set) co_return fail(std::move(set.error()));
  auto responses = co_await run_imap_command(session, "UID EXPUNGE " + *set, "uid_expunge",
                                             MailErrorKind::MailboxStateInvalid, session.operation_timeout);
  if (!responses) co_return std::unexpected(std::move(responses.error()));
  co_return Result<void>{};
}

asio::awaitable<Result<CommandResponses>> append_message(ImapSession& session, std::string mailbox, Flags flags,
                                                         std::string_view message) {
  if (auto open = ensure_session_open(session); !open) co_return fail(std::move(open.error()));
  auto wire_name = validate_mailbox_name(mailbox, session.capabilities.utf8_accept);
  if (!wire_name) co_return fail(std::move(wire_name.error()));
  auto list = flags_to_imap(flags);
  if (!list) co_return fail(std::move(list.error()));
  if (message.empty()) co_return fail(imap_error(MailErrorKind::MailboxStateInvalid, "imap.append.empty_message"));
  if (message.size() > kMaxMessageBytes) {
    co_return fail(imap_error(MailErrorKind::MimeLimitExceeded, "imap.append.over_max_message_bytes"));
  }
  auto quoted = co_await mailbox_argument(session, mailbox);
  if (!quoted) co_return fail(std::move(quoted.error()));

  ImapConnection& connection = session.connection();
  auto progress_deadline = [&] { return policy::deadline_after(session.operation_timeout); };
  const std::string command = "APPEND " + *quoted + " (" + *list + ") {" + std::to_string(message.size()) + "}";
  auto tag = co_await connection.send_command(command, progress_deadline());
  if (!tag) co_return fail(stream_failure_error(tag.error(), "append"));

  // Untagged data may come at any time, also before the continuation: it
  // is collected as the command's, within the command's bounds.
  ResponseCollector collector("append", MailErrorKind::MailboxStateInvalid);
  auto first = co_await connection.await_tagged(
      *tag, "append", progress_deadline(),
      [&](Response& response) -> Result<void> {
        if (std::holds_alternative<ContinuationRequest>(response)) return {};
        return collector.add(response, connection.last_response_bytes());
      },
      /*until_continuation=*/true);
  if (!first) co_return fail(std::move(first.error()));
  if (!std::holds_alternative<ContinuationRequest>(*first)) {
    co_return fail(imap_error(MailErrorKind::MailboxStateInvalid, "imap.append.no_continuation"));
  }
  for (std::size_t offset = 0; offset < message.size(); offset += kAppendWriteChunkBytes) {
    auto written = co_await connection.write(message.substr(offset, kAppendWriteChunkBytes), progress_deadline());
    if (!written) co_return fail(stream_failure_error(written.error(), "append"));
  }
  auto ended = co_await connection.write("\r\n", progress_deadline());
  if (!ended) co_return fail(stream_failure_error(ended.error(), "append"));
  co_return co_await collect_command_responses(session, *tag, std::move(collector), progress_deadline());
}

}  // namespace larkspine::mail::imap
