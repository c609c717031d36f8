/*
 * Describes the choice between encrypting, signing only and sending in the clear. The caller
 * supplies a policy and, for each recipient, the candidate keys, and decide_send answers with one
 * alternative of SendDecision. The alternative itself is the verdict, and its fields hold the
 * chosen keys, the warnings or the addresses still lacking a key.
 */
#pragma once

#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include <larkspine/mail/core/address.hpp>
#include <larkspine/mail/core/error.hpp>
#include <larkspine/mail/openpgp/contacts.hpp>

namespace larkspine::mail::openpgp {

enum class EncryptionPolicy : std::uint8_t { WhenPossible, Required, SignOnly, Never };

// Maps the compose form's "when_possible", "required", "sign_only", "clear".
[[nodiscard]] std::optional<EncryptionPolicy> encryption_policy_from_mode(std::string_view mode);

// The contact's trust is kept apart from the trust of each candidate key, and the candidate list
// may be empty.
struct SendRecipient {
  MailboxAddress address;
  std::vector<KeyCandidate> candidates;
  PeerTrust contact_trust = PeerTrust::Unknown;
};

struct PlannedRecipient {
  MailboxAddress address;
  KeyCandidate key;
};

enum class DecisionReason : std::uint8_t { MissingKeys, KeyChanged };

// Has the same layout as EncryptOpportunistic; only the type tells them apart, so callers must
// look at the alternative held.
struct EncryptVerified {
  std::vector<PlannedRecipient> planned;
};
struct EncryptOpportunistic {
  std::vector<PlannedRecipient> planned;
};
struct SignOnly {
  std::vector<std::string> warnings;
};
struct Cleartext {
  std::vector<std::string> warnings;
};
struct NeedsUserDecision {
  std::vector<PlannedRecipient> planned;
  std::vector<MailboxAddress> missing;
  std::vector<std::string> warnings;
  DecisionReason reason;
};
using SendDecision = std::variant<EncryptVerified, EncryptOpportunistic, SignOnly, Cleartext, NeedsUserDecision>;

// The two flags are adjacent bools, Autocrypt first and then WKD; swapping them still compiles.
[[nodiscard]] Result<SendDecision> decide_send(EncryptionPolicy policy, std::span<const SendRecipient> recipients,
                                               bool autocrypt_enabled, bool wkd_enabled);

// The warning shown for an opportunistic send to keys nobody verified, and one line per such key.
inline constexpr std::string_view kUnverifiedOpportunisticWarning =
    "Encrypting to at least one unverified key. Compare fingerprints out of band before treating this as "
    "private.";
[[nodiscard]] std::string recipient_key_line(const PlannedRecipient& recipient);

}  // namespace larkspine::mail::openpgp
