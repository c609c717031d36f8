// The draft use case: the account preamble, the plain message built from the
// form, and its store on the server.

#include "usecases/drafts.hpp"

#include <larkspine/mail/desktop/state.hpp>
#include <larkspine/mail/mime/build.hpp>

#include <utility>

#include "imap_ops/drafts.hpp"
#include "usecases/compose.hpp"
#include "usecases/with_account.hpp"

namespace larkspine::mail::desktop {

asio::awaitable<Result<SavedDraft>> save_draft(state::AppState& state, ServerTrust trust, ComposeInput input) {
  auto loaded = with_account(state, input.account_id);
  if (!loaded) co_return std::unexpected(std::move(loaded.error()));
  auto sender = derive_sender(loaded->account.display_name, loaded->account.email_address,
                              "The account sender address is invalid.");
  if (!sender) co_return std::unexpected(std::move(sender.error()));
  if (input.has_unsupported_content) {
    co_return std::unexpected(unsupported_content_error(
        input, "This draft contains incomplete or unsupported content. Saving is blocked to prevent data loss.",
        "draft.unsupported_content"));
  }
  auto to = parse_recipient_list(input.to);
  if (!to) co_return std::unexpected(std::move(to.error()));
  auto cc = parse_recipient_list(input.cc);
  if (!cc) co_return std::unexpected(std::move(cc.error()));
  auto bcc = parse_recipient_list(input.bcc);
  if (!bcc) co_return std::unexpected(std::move(bcc.error()));
  auto content = prepare_compose_content(input);
  if (!content) co_return std::unexpected(std::move(content.error()));

  // Never signed or encrypted, whatever `encryption` asks: a draft is a plain message.
  mime::OutgoingMessage message = outgoing_message(std::move(*sender), std::move(*to), std::move(*cc), std::move(*bcc),
                                                   std::move(input.subject), std::move(*content));
  auto raw = mime::build_draft_message(std::move(message));
  if (!raw) co_return std::unexpected(std::move(raw.error()));

  auto login = loaded->take_imap_login();
  co_return co_await imap_ops::store_draft(std::move(login), trust.imap, *raw, std::move(input.previous_draft));
}

}  // namespace larkspine::mail::desktop
