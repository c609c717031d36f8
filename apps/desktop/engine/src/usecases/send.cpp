// The send use case: the account preamble, the sealed message, the
// submission and the outbox fallback.

#include "usecases/send.hpp"

#include <larkspine/mail/core/log.hpp>
#include <larkspine/mail/desktop/accounts.hpp>
#include <larkspine/mail/desktop/log_targets.hpp>
#include <larkspine/mail/desktop/pgp_engine.hpp>
#include <larkspine/mail/desktop/state.hpp>

#include <utility>

#include "imap_ops/send.hpp"
#include "imap_ops/submit.hpp"
#include "outbox/enqueue.hpp"
#include "usecases/with_account.hpp"

namespace larkspine::mail::desktop::mail_ops {

asio::awaitable<Result<SendOutcome>> send_message(state::AppState& state, ServerTrust trust, ComposeInput input,
                                                  std::int64_t now) {
  auto loaded = with_account(state, input.account_id);
  if (!loaded) co_return std::unexpected(std::move(loaded.error()));
  const AccountView& account = loaded->account;
  const Uuid& account_id = loaded->id;
  auto engine = ensure_pgp_engine(*state.pgp, PgpAccountView{account.id, account.display_name, account.email_address});
  if (!engine) co_return std::unexpected(std::move(engine.error()));
  auto prepared = send_composed_message(account.display_name, account.email_address, std::move(input), engine->engine);
  if (!prepared) co_return std::unexpected(std::move(prepared.error()));
  if (auto saved = save_pgp_identity(*state.pgp, account.id, *engine, AuditAction::EngineStateSaved); !saved) {
    co_return std::unexpected(std::move(saved.error()));
  }

  // The IMAP login copies the password before the SMTP login takes it over.
  policy::ServerLogin imap_login = imap_params_for_account(account, loaded->secret);
  policy::ServerLogin smtp_login = smtp_params_for_account(account, std::move(loaded->secret));
  auto outcome = co_await send_and_file_message(std::move(imap_login), *prepared, std::move(smtp_login), trust);
  if (outcome) {
    queue_temporary_refusals(state.outbox, account_id, *prepared, *outcome, now);
    co_return std::move(*outcome);
  }
  if (!definitely_not_delivered(outcome.error())) co_return std::unexpected(std::move(outcome.error()));
  auto queued = queue_unsent_message(state.outbox, account_id, *prepared, now);
  if (!queued) {
    log::error(kCommandsLogTarget, "compose.queue_failed", {{"store_error", format_mail_error(queued.error())}});
    co_return std::unexpected(std::move(outcome.error()));
  }
  co_return std::unexpected(with_diagnostic(with_message(std::move(outcome.error()), kQueuedAfterTransientFailure),
                                            "compose.queued_after_transient_failure"));
}

}  // namespace larkspine::mail::desktop::mail_ops
