// TEMPORARY stub: replaced at merge
// Stand-ins for the single-message server changes and the outbox drain so
// that the background task links before those areas land. The tests that
// need the real ones skip while this file is linked.

#include "mail_ops/server_changes.hpp"
#include "outbox_store/drain.hpp"

extern "C" bool larkspine_background_sync_deps_stubbed() { return true; }

namespace larkspine::mail::desktop {

namespace {
MailError not_built() { return with_diagnostic(new_mail_error(MailErrorKind::MailboxStateInvalid), "stub.not_built"); }
}  // namespace

namespace mail_ops {

asio::awaitable<Result<std::uint32_t>> check_expected_uid_validity(imap::ImapSession&, std::optional<std::uint32_t>,
                                                                   std::string_view) {
  co_return std::unexpected(not_built());
}

asio::awaitable<Result<void>> set_message_flags(policy::ServerLogin, policy::TlsTrust, std::optional<std::uint32_t>,
                                                std::string, std::uint32_t, bool, bool, bool) {
  co_return std::unexpected(not_built());
}

asio::awaitable<Result<void>> move_message(policy::ServerLogin, policy::TlsTrust, std::optional<std::uint32_t>,
                                           std::string, std::uint32_t, std::string) {
  co_return std::unexpected(not_built());
}

asio::awaitable<Result<bool>> delete_message(policy::ServerLogin, policy::TlsTrust, std::optional<std::uint32_t>,
                                             std::string, std::uint32_t) {
  co_return std::unexpected(not_built());
}

}  // namespace mail_ops

namespace outbox_store {

asio::awaitable<std::uint32_t> drain_outbox(state::AppState&, ServerTrust, const AccountView&, SecretText) {
  co_return 0;
}

}  // namespace outbox_store
}  // namespace larkspine::mail::desktop
