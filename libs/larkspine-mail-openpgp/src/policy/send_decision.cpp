/*
 * Decides how a message may leave: encrypted, signed only, in clear, after asking the user, or not
 * at all. decide_send picks at most one key per recipient through choose_keys, stops on a blocked
 * recipient, and then hands the choices to the planner for the policy. The planners differ in the
 * trust they ask for: plan_opportunistic accepts what usable accepts, while plan_required insists
 * on human_verified. Problems come back either as an error or as a NeedsUserDecision that carries
 * the recipients already planned.
 */
#include <larkspine/mail/openpgp/send_decision.hpp>
#include <larkspine/mail/openpgp/engine.hpp>

#include "keys/errors.hpp"

namespace larkspine::mail::openpgp {
namespace {

using detail::fail;

// A deny list: any trust level other than these three passes, including keys that nobody has
// verified.
bool usable(const KeyCandidate& key) {
  return key.trust != PeerTrust::Distrusted && key.trust != PeerTrust::Blocked && key.trust != PeerTrust::KeyChanged;
}

// An allow list, so a trust level added later stays out of Required sends until it is named here.
bool human_verified(const KeyCandidate& key) {
  return key.trust == PeerTrust::VerifiedKey || key.trust == PeerTrust::Trusted;
}

// The pointer refers into the span given to decide_send, so a Choice must not outlive that call's
// recipients. An empty key means that no candidate was chosen.
struct Choice {
  const SendRecipient* recipient;
  std::optional<KeyCandidate> key;
};

std::vector<Choice> choose_keys(std::span<const SendRecipient> recipients, bool autocrypt_enabled, bool wkd_enabled) {
  std::vector<Choice> choices;
  choices.reserve(recipients.size());
  for (const SendRecipient& r : recipients) {
    choices.push_back(Choice{&r, best_recipient_key(r.candidates, autocrypt_enabled, wkd_enabled)});
  }
  return choices;
}

bool key_changed(const Choice& c) { return c.key && c.key->trust == PeerTrust::KeyChanged; }

// Never fails and never asks. The usable keys are counted just to tell the user what was given up:
// with three recipients and two usable keys the second warning begins "2 of 3".
SendDecision plan_without_encryption(const std::vector<Choice>& choices, bool signed_message) {
  std::vector<std::string> warnings;
  warnings.emplace_back(signed_message
                            ? "This message is signed but not encrypted. Its contents are readable by both mail "
                              "providers."
                            : "This message is not encrypted. Its contents are readable by both mail providers.");
  std::size_t could_encrypt = 0;
  for (const Choice& c : choices) {
    if (c.key && usable(*c.key)) ++could_encrypt;
  }
  if (could_encrypt > 0) {
    warnings.push_back(std::to_string(could_encrypt) + " of " + std::to_string(choices.size()) +
                       " recipients could have received this encrypted.");
  }
  if (signed_message) return SignOnly{std::move(warnings)};
  return Cleartext{std::move(warnings)};
}

// Splits recipients into planned and missing, and encrypts only when missing stays empty. A
// recipient with a changed key is not usable, so it is listed in missing as well.
SendDecision plan_opportunistic(const std::vector<Choice>& choices) {
  std::vector<PlannedRecipient> planned;
  std::vector<MailboxAddress> missing;
  for (const Choice& c : choices) {
    if (!c.key || !usable(*c.key)) {
      missing.push_back(c.recipient->address);
      continue;
    }
    planned.push_back(PlannedRecipient{c.recipient->address, *c.key});
  }
  // Looked at before the missing keys, because a changed key is the more urgent reason. With one
  // good key, one changed and one absent, the result has one planned, two missing and the reason
  // KeyChanged.
  for (const Choice& c : choices) {
    if (key_changed(c)) {
      return NeedsUserDecision{std::move(planned),
                               std::move(missing),
                               {"A recipient's key has changed since you last wrote to them. Review the new "
                                "fingerprint before sending."},
                               DecisionReason::KeyChanged};
    }
  }
  if (!missing.empty()) {
    return NeedsUserDecision{std::move(planned),
                             std::move(missing),
                             {"Some recipients have no usable key. Sending now would put the message body in the "
                              "clear for everyone on it."},
                             DecisionReason::MissingKeys};
  }
  return EncryptOpportunistic{std::move(planned)};
}

// All or nothing: one recipient without a human-verified key fails the whole send, and the planned
// list is dropped.
Result<SendDecision> plan_required(const std::vector<Choice>& choices) {
  std::vector<PlannedRecipient> planned;
  bool any_unverified = false;
  bool any_changed = false;
  for (const Choice& c : choices) {
    if (c.key && human_verified(*c.key)) {
      planned.push_back(PlannedRecipient{c.recipient->address, *c.key});
      continue;
    }
    any_unverified = true;
    // The loop runs on after a failure so that a changed key further down the list is still seen
    // and reported in place of the general error.
    any_changed = any_changed || key_changed(c);
  }
  if (any_changed) {
    return fail(MailErrorKind::RecipientKeyChanged,
                "a recipient's key changed and needs review; a Required send cannot proceed");
  }
  if (any_unverified) {
    return fail(MailErrorKind::EncryptionRequired,
                "at least one recipient has no human-verified key; a Required send never falls back to cleartext");
  }
  return EncryptVerified{std::move(planned)};
}

}  // namespace

std::optional<EncryptionPolicy> encryption_policy_from_mode(std::string_view mode) {
  if (mode == "when_possible") return EncryptionPolicy::WhenPossible;
  if (mode == "required") return EncryptionPolicy::Required;
  if (mode == "sign_only") return EncryptionPolicy::SignOnly;
  if (mode == "clear") return EncryptionPolicy::Never;
  return std::nullopt;
}

Result<SendDecision> decide_send(EncryptionPolicy policy, std::span<const SendRecipient> recipients,
                                 bool autocrypt_enabled, bool wkd_enabled) {
  if (recipients.empty()) {
    return fail(MailErrorKind::PolicyViolation, "refusing to decide a send with no recipients");
  }
  const auto choices = choose_keys(recipients, autocrypt_enabled, wkd_enabled);
  // Runs ahead of the policy switch, so a block also stops signed and cleartext sends. The
  // contact's own trust is checked too, since a blocked contact may have no chosen key at all.
  for (const Choice& c : choices) {
    if (c.recipient->contact_trust == PeerTrust::Blocked || (c.key && c.key->trust == PeerTrust::Blocked)) {
      return fail(MailErrorKind::PolicyViolation, "a recipient is blocked; the send was stopped");
    }
  }
  switch (policy) {
    case EncryptionPolicy::Required:
      return plan_required(choices);
    case EncryptionPolicy::WhenPossible:
      return plan_opportunistic(choices);
    case EncryptionPolicy::SignOnly:
      return plan_without_encryption(choices, true);
    case EncryptionPolicy::Never:
      return plan_without_encryption(choices, false);
  }
  // Reached only when policy holds a value outside the four cases, for example after a cast from
  // an integer.
  return fail(MailErrorKind::Internal, "unknown encryption policy");
}

std::string recipient_key_line(const PlannedRecipient& recipient) {
  const std::string& fpr = recipient.key.fingerprint;
  // Keeps the last 16 characters, so a 40-character fingerprint is cut from position 24; a shorter
  // one is shown whole. The closing "not verified by you" is fixed text that does not depend on
  // key.trust.
  const std::string tail = fpr.size() > 16 ? fpr.substr(fpr.size() - 16) : fpr;
  return recipient.address.canonical_display + " — key " + tail + " was " +
         std::string(key_source_display(recipient.key.source)) + ", not verified by you";
}

}  // namespace larkspine::mail::openpgp
