#pragma once

// The message changes as plain values: what the change commands are given
// (one message or a selection of one mailbox), what a bulk change answers,
// and what one change made of one stored message.

#include <larkspine/mail/core/uuid.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace larkspine::mail::desktop {

// One message as the message list showed it, with its mailbox's UIDVALIDITY then.
struct MessageChangeTarget {
  std::string account_id;
  std::string mailbox;
  std::uint32_t uid = 0;
  std::optional<std::uint32_t> expected_uid_validity;
};

struct MessageSetFlagsInput {
  MessageChangeTarget target;
  bool seen = false;
  bool flagged = false;
  bool answered = false;
};

struct MessageMoveInput {
  MessageChangeTarget target;
  std::string to_mailbox;
};

// The mailbox of a bulk change, with its UIDVALIDITY as the message list showed it.
struct BulkSelection {
  std::string account_id;
  std::string mailbox;
  std::optional<std::uint32_t> expected_uid_validity;
};

// What one change made of one message: new values of some of the three
// system flags, or the message gone from its mailbox (moved or deleted).
struct MessageOutcome {
  Uuid message_id;
  bool removed = false;
  std::optional<bool> seen = std::nullopt;
  std::optional<bool> flagged = std::nullopt;
  std::optional<bool> answered = std::nullopt;
};

// The most messages one bulk change takes.
inline constexpr std::size_t kMaxBulkSelection = 500;

// One entry of a bulk flag change.
struct BulkFlagsInput {
  std::uint32_t uid = 0;
  bool seen = false;
  bool flagged = false;
  bool answered = false;
  bool operator==(const BulkFlagsInput&) const = default;
};

struct BulkDeleteResult {
  std::uint32_t changed = 0;
  bool recoverable = false;
  // The UIDs that could not be deleted, ascending: their rows stay.
  std::vector<std::uint32_t> failed;
  bool operator==(const BulkDeleteResult&) const = default;
};

struct BulkSetFlagsInput {
  BulkSelection selection;
  std::vector<BulkFlagsInput> updates;
};

struct BulkMoveInput {
  BulkSelection selection;
  std::vector<std::uint32_t> uids;
  std::string to_mailbox;
};

struct BulkDeleteInput {
  BulkSelection selection;
  std::vector<std::uint32_t> uids;
};

}  // namespace larkspine::mail::desktop
