// The offline change queue: changes made while the server was unreachable,
// sealed, replayed later in order of queueing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "larkspine/mail/core/error.hpp"
#include "larkspine/mail/core/uuid.hpp"
#include "larkspine/mail/store/handles.hpp"

namespace larkspine::mail::store {

namespace change {
// `expected_uid_validity`: the UIDVALIDITY the queuing command was given, so
// the replay checks the server against what the user saw; absent in rows
// queued without one (and in rows written before it was kept).
struct SetFlag {
  Uuid message_id;
  std::string flag;
  bool value = false;
  std::optional<std::uint32_t> expected_uid_validity = std::nullopt;
  bool operator==(const SetFlag&) const = default;
};
struct Move {
  Uuid message_id;
  Uuid to_mailbox_id;
  std::optional<std::uint32_t> expected_uid_validity = std::nullopt;
  bool operator==(const Move&) const = default;
};
struct Copy {
  Uuid message_id;
  Uuid to_mailbox_id;
  bool operator==(const Copy&) const = default;
};
struct Delete {
  Uuid message_id;
  std::optional<std::uint32_t> expected_uid_validity = std::nullopt;
  bool operator==(const Delete&) const = default;
};
struct SaveDraft {
  Uuid message_id;
  bool operator==(const SaveDraft&) const = default;
};
struct CreateFolder {
  Uuid account_id;
  std::string name;
  bool operator==(const CreateFolder&) const = default;
};
struct RenameFolder {
  Uuid mailbox_id;
  std::string new_name;
  bool operator==(const RenameFolder&) const = default;
};
struct DeleteFolder {
  Uuid mailbox_id;
  bool operator==(const DeleteFolder&) const = default;
};
// A draft replaced by a save whose removal is not confirmed yet: the old
// copy's identity, and the Message-ID of the copy that replaces it (with its
// angle brackets). The old copy goes once the new one is in its mailbox;
// without the new one it is kept, so a draft is never lost.
struct RemoveReplacedDraft {
  std::string mailbox;
  std::uint32_t uid_validity = 0;
  std::uint32_t uid = 0;
  std::string new_message_id;
  bool operator==(const RemoveReplacedDraft&) const = default;
};
}  // namespace change

// One offline change; its JSON form is {"<Variant>": {<fields in order>}}.
using LocalChange = std::variant<change::SetFlag, change::Move, change::Copy, change::Delete, change::SaveDraft,
                                 change::CreateFolder, change::RenameFolder, change::DeleteFolder,
                                 change::RemoveReplacedDraft>;

struct QueuedChange {
  Uuid id;
  Uuid account_id;
  LocalChange change;
  std::uint32_t attempts = 0;
  std::int64_t created_at = 0;
  std::optional<MailError> last_error;
  bool operator==(const QueuedChange&) const = default;
};

// The replay's bounds.
inline constexpr std::uint32_t kReplayAttemptBound = 8;
inline constexpr std::uint32_t kReplayRowLimit = 50;

[[nodiscard]] Result<Uuid> enqueue_change(const ChangeQueueStore& store, const Uuid& account_id,
                                          const LocalChange& change, std::int64_t now);
// Changes with fewer than `attempt_bound` failed attempts, oldest first, ties in
// the order they were queued. A row that no longer decodes is left out, logged
// and retired (its attempts raised to kReplayAttemptBound, its decoding error
// kept as its last error), so the account's other changes still replay.
[[nodiscard]] Result<std::vector<QueuedChange>> pending_changes(const ChangeQueueStore& store, const Uuid& account_id,
                                                                std::uint32_t attempt_bound, std::uint32_t limit);
[[nodiscard]] Result<void> resolve_change(const ChangeQueueStore& store, const Uuid& change_id);
// Adds one to the attempts, stores the error, returns the new count.
[[nodiscard]] Result<std::uint32_t> record_change_failure(const ChangeQueueStore& store, const Uuid& change_id,
                                                          const MailError& error);
// Stores the error and leaves the attempts as they are: a failure that says
// nothing about the change itself (the server could not be reached).
[[nodiscard]] Result<void> record_change_error(const ChangeQueueStore& store, const Uuid& change_id,
                                               const MailError& error);

[[nodiscard]] Result<std::string> encode_local_change_json(const LocalChange& change);
[[nodiscard]] Result<LocalChange> decode_local_change_json(std::string_view text);
[[nodiscard]] std::string_view local_change_variant_name(const LocalChange& change);

}  // namespace larkspine::mail::store
