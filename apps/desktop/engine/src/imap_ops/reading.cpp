/*
 * Fetches one whole message over IMAP, either opened and paired with its flags or as the raw text.
 * Both entry points do their work inside with_session and select the mailbox before any UID
 * command, because a UID identifies a message only together with the mailbox's UIDVALIDITY. The
 * opening read goes select, body, open, flags: a failure up to the opening ends the call, while a
 * failed flag fetch only leaves fields empty. The raw fetch requires an expected UIDVALIDITY,
 * which the opening read takes as optional.
 */
#include "imap_ops/reading.hpp"

#include <larkspine/mail/imap/operations.hpp>
#include <larkspine/mail/imap/session.hpp>

#include "imap_ops/server_changes.hpp"
#include "imap_ops/server_checks.hpp"

namespace larkspine::mail::desktop::imap_ops {

namespace {

// The message's flags and INTERNALDATE from a one-UID metadata fetch; none
// when it failed or did not report the UID.
asio::awaitable<std::optional<imap::FetchedMetadata>> fetch_flags(imap::ImapSession& session, std::uint32_t uid) {
  // The range runs from `uid` to itself. The loop still compares UIDs, since an IMAP server may
  // report other messages without being asked.
  auto fetched = co_await imap::fetch_metadata(session, uid, uid, std::nullopt);
  if (!fetched) co_return std::nullopt;
  for (auto& item : *fetched) {
    if (item.uid == uid) co_return std::move(item);
  }
  co_return std::nullopt;
}

// The mailbox selected, and its UIDVALIDITY; with an expected value, the
// guard of the changes refuses a 0 or another value.
asio::awaitable<Result<std::uint32_t>> select_for_reading(imap::ImapSession& session, const std::string& mailbox,
                                                          std::optional<std::uint32_t> expected_uid_validity) {
  // An expected 0 also takes this path, because an optional holding 0 is set, and it is refused
  // there. Without an expectation, whatever the server reports is returned.
  if (expected_uid_validity) co_return co_await check_expected_uid_validity(session, expected_uid_validity, mailbox);
  auto status = co_await imap::select_mailbox(session, mailbox);
  if (!status) co_return std::unexpected(std::move(status.error()));
  co_return status->uid_validity;
}

asio::awaitable<Result<ReadMessage>> read_selected(imap::ImapSession& session, const std::string& mailbox,
                                                   std::optional<std::uint32_t> expected_uid_validity,
                                                   std::uint32_t uid, const OpenRaw& open) {
  auto uid_validity = co_await select_for_reading(session, mailbox, expected_uid_validity);
  if (!uid_validity) co_return std::unexpected(std::move(uid_validity.error()));
  auto raw = co_await imap::fetch_body(session, uid);
  if (!raw) co_return std::unexpected(std::move(raw.error()));
  auto opened = open(*raw);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  ReadMessage read{std::move(*opened), *uid_validity, std::nullopt, std::nullopt};
  auto metadata = co_await fetch_flags(session, uid);
  // The opened message is already in hand, so missing metadata does not fail the read. Flags and
  // date stay empty and no STORE is sent, as it is unknown whether \Seen is lacking.
  if (!metadata) co_return read;
  read.internal_date = metadata->internal_date;
  read.flags = ReadFlags{std::move(metadata->flags), false};
  if (!read.flags->flags.seen) {
    // Only \Seen is added: keywords, \Answered and \Draft stay as the server holds them.
    Flags seen;
    seen.seen = true;
    (void)co_await imap::store_flags(session, uid, seen, imap::FlagStoreMode::Add);
    read.flags->flags.seen = true;
    read.flags->marked_seen = true;
  }
  co_return read;
}

}  // namespace

asio::awaitable<Result<ReadMessage>> read_message(policy::ServerLogin login, policy::TlsTrust trust,
                                                  std::string mailbox,
                                                  std::optional<std::uint32_t> expected_uid_validity, std::uint32_t uid,
                                                  OpenRaw open) {
  // The lambda holds references to the parameters, which live in this coroutine's frame. Awaiting
  // here keeps that frame alive until the session work ends; handing the awaitable back unawaited
  // would leave them dangling.
  co_return co_await with_session<ReadMessage>(
      login, trust, [&](imap::ImapSession& session) -> asio::awaitable<Result<ReadMessage>> {
        co_return co_await read_selected(session, mailbox, expected_uid_validity, uid, open);
      });
}

asio::awaitable<Result<std::string>> fetch_message_checked(policy::ServerLogin login, policy::TlsTrust trust,
                                                           std::string mailbox, std::uint32_t expected_uid_validity,
                                                           std::uint32_t uid) {
  co_return co_await with_session<std::string>(
      login, trust, [&](imap::ImapSession& session) -> asio::awaitable<Result<std::string>> {
        auto status = co_await imap::select_mailbox(session, mailbox);
        if (!status) co_return std::unexpected(std::move(status.error()));
        // After a UIDVALIDITY change the same UID may belong to another message, so this is tested
        // before the body is fetched. With 7 expected and 9 reported the call ends here. An
        // expected 0 is refused on its own, as it would otherwise match a reported 0.
        if (expected_uid_validity == 0 || expected_uid_validity != status->uid_validity) {
          co_return std::unexpected(with_diagnostic(
              with_message(new_mail_error(MailErrorKind::MailboxStateInvalid),
                           "Mailbox UIDVALIDITY missing or changed \u2014 message list must be refreshed."),
              "attachment.uid_validity_mismatch"));
        }
        co_return co_await imap::fetch_body(session, uid);
      });
}

}  // namespace larkspine::mail::desktop::imap_ops
