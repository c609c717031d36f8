#pragma once

// The server work of a draft: the message stored in the Drafts mailbox and
// the draft it replaces removed. A replaced or sent draft is removed for
// good (\Deleted, then UID EXPUNGE where the server has UIDPLUS), never
// copied to the Trash: it holds in the clear what may have gone out
// encrypted. A draft already gone counts as removed, whichever path took it.

#include <larkspine/mail/core/error.hpp>
#include <larkspine/mail/desktop/model/compose.hpp>
#include <larkspine/mail/desktop/model/send.hpp>
#include <larkspine/mail/policy/connection.hpp>
#include <larkspine/mail/policy/server_login.hpp>

#include <asio/awaitable.hpp>

#include <optional>
#include <string>
#include <vector>

namespace larkspine::mail::desktop::imap_ops {

// A replaced draft whose removal was not confirmed, with the Message-ID
// (angle brackets included) of the copy that replaces it.
struct UnconfirmedDraftRemoval {
  DraftIdentity draft;
  std::string new_message_id;
};

struct StoredDraft {
  SavedDraft saved;
  bool previous_removed = false;  // the server confirmed the replaced draft's removal
  std::vector<bool> settled;      // per unconfirmed removal given: it is settled now
};

// First settles the unconfirmed removals (each old copy removed once its
// replacement is in its mailbox, kept when the replacement is not there),
// then appends `raw` as seen and draft to the first \Drafts, else the first
// named "Drafts" in any ASCII case, then removes the replaced draft in the
// same session. No removal fails the save.
[[nodiscard]] asio::awaitable<Result<StoredDraft>> store_draft(policy::ServerLogin login, policy::TlsTrust trust,
                                                               const std::string& raw,
                                                               std::optional<DraftIdentity> previous,
                                                               std::vector<UnconfirmedDraftRemoval> unconfirmed);

// The same settling for one removal, in its own session: true when settled.
[[nodiscard]] asio::awaitable<Result<bool>> settle_replaced_draft(policy::ServerLogin login, policy::TlsTrust trust,
                                                                  UnconfirmedDraftRemoval removal);

// Removes a draft that a send delivered, in its own session, after the
// UIDVALIDITY guard (a changed one: UidValidityChanged). Succeeds when the
// draft is gone already; a draft the server keeps: MailboxStateInvalid with
// kDeleteNotConfirmed.
[[nodiscard]] asio::awaitable<Result<void>> remove_draft(policy::ServerLogin login, policy::TlsTrust trust,
                                                         DraftIdentity draft);

}  // namespace larkspine::mail::desktop::imap_ops
