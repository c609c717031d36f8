// TEMPORARY stub: replaced at merge
// Answers an error for every single-message server change until the real
// operations arrive, so this branch links.

#include "mail_ops/server_changes.hpp"

namespace larkspine::mail::desktop::mail_ops {

namespace {

// Gives the four operations one shared error, so they all fail with the same code and the same
// readable text.
MailError not_built() {
  return with_message(internal_error("mail_ops.server_changes_not_built"), "The server changes are not built yet.");
}

}  // namespace

// The parameters are unnamed because none is read: even a matching UIDVALIDITY gets the error, so
// no caller can take the check as passed.
asio::awaitable<Result<std::uint32_t>> check_expected_uid_validity(imap::ImapSession&, std::optional<std::uint32_t>,
                                                                   std::string_view) {
  co_return std::unexpected(not_built());
}

asio::awaitable<Result<void>> set_message_flags(policy::ServerLogin, policy::TlsTrust, std::optional<std::uint32_t>,
                                                std::string, std::uint32_t, bool, bool, bool) {
  // As this is a coroutine, the error only arrives once the caller awaits the result; no session
  // is opened before that or after.
  co_return std::unexpected(not_built());
}

asio::awaitable<Result<void>> move_message(policy::ServerLogin, policy::TlsTrust, std::optional<std::uint32_t>,
                                           std::string, std::uint32_t, std::string) {
  co_return std::unexpected(not_built());
}

// The error is neither true nor false, so test the Result before reading where the message went.
asio::awaitable<Result<bool>> delete_message(policy::ServerLogin, policy::TlsTrust, std::optional<std::uint32_t>,
                                             std::string, std::uint32_t) {
  co_return std::unexpected(not_built());
}

}  // namespace larkspine::mail::desktop::mail_ops
