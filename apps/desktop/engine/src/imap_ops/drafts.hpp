#pragma once

// The server work of a draft: the message stored in the Drafts mailbox and
// the draft it replaces removed.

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
// same session (to the Trash when there is one). No removal fails the save.
[[nodiscard]] asio::awaitable<Result<StoredDraft>> store_draft(policy::ServerLogin login, policy::TlsTrust trust,
                                                               const std::string& raw,
                                                               std::optional<DraftIdentity> previous,
                                                               std::vector<UnconfirmedDraftRemoval> unconfirmed);

// The same settling for one removal, in its own session: true when settled.
[[nodiscard]] asio::awaitable<Result<bool>> settle_replaced_draft(policy::ServerLogin login, policy::TlsTrust trust,
                                                                  UnconfirmedDraftRemoval removal);

}  // namespace larkspine::mail::desktop::imap_ops
