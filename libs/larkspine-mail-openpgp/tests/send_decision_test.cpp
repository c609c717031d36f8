/*
 * Checks how decide_send turns a policy and a list of recipients into a plan, a question for the
 * user, a warning or a refusal. The recipient helper builds the input, decide supplies the two
 * fixed flags, and the tests then unpack the expected alternative of the SendDecision variant,
 * where std::get throws if another one was returned. Warnings and diagnostics are compared as
 * whole strings, so rewording one in the engine means changing it here too. The last two tests
 * cover the mode names and the line that describes a recipient's key.
 */
#include <gtest/gtest.h>

#include <larkspine/mail/openpgp/send_decision.hpp>

#include "fixtures.hpp"

namespace larkspine::mail::openpgp {
namespace {

using namespace testing;

// With a trust value, the recipient gets one candidate key, "FPR-" plus the local part, and the
// contact record takes the same trust. With nullopt there is no candidate and the contact stays
// Unknown, which is how the tests spell "keyless".
SendRecipient recipient(const std::string& local, std::optional<PeerTrust> key_trust,
                        KeySource source = KeySource::ManualImport) {
  SendRecipient r{address(local, "example.org"), {}, PeerTrust::Unknown};
  if (key_trust) {
    r.candidates.push_back(KeyCandidate{"FPR-" + local, source, *key_trust});
    r.contact_trust = *key_trust;
  }
  return r;
}

Result<SendDecision> decide(EncryptionPolicy policy, const std::vector<SendRecipient>& recipients) {
  return decide_send(policy, recipients, true, false);
}

// ASSERT_FALSE needs a function returning void, and it leaves just this helper: error() is not
// read on a successful result, but the calling test carries on.
void expect_failure(const Result<SendDecision>& result, MailErrorKind kind, const std::string& diagnostic) {
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().code, kind);
  EXPECT_EQ(diagnostic_of(result.error()), diagnostic);
}

TEST(DecideSend, RefusesAnEmptyRecipientList) {
  // Never needs no keys at all, so the refusal here can come from nothing but the empty list.
  expect_failure(decide(EncryptionPolicy::Never, {}), MailErrorKind::PolicyViolation,
                 "refusing to decide a send with no recipients");
}

TEST(DecideSend, ABlockedRecipientStopsEverySend) {
  std::vector<SendRecipient> ten;
  // Nine trusted recipients come before the blocked one, so neither a majority nor an early good
  // result may settle the decision; the last entry has to be looked at as well.
  for (int i = 0; i < 9; ++i) ten.push_back(recipient("r" + std::to_string(i), PeerTrust::Trusted));
  ten.push_back(recipient("blocked", PeerTrust::Blocked));
  for (auto policy : {EncryptionPolicy::Never, EncryptionPolicy::SignOnly, EncryptionPolicy::WhenPossible,
                      EncryptionPolicy::Required}) {
    expect_failure(decide(policy, ten), MailErrorKind::PolicyViolation, "a recipient is blocked; the send was stopped");
  }
  // A Blocked contact record alone (without a chosen key) stops it too.
  SendRecipient keyless = recipient("x", std::nullopt);
  // The helper left candidates empty, so the block is visible in contact_trust alone.
  keyless.contact_trust = PeerTrust::Blocked;
  expect_failure(decide(EncryptionPolicy::Never, {keyless}), MailErrorKind::PolicyViolation,
                 "a recipient is blocked; the send was stopped");
}

TEST(DecideSend, RequiredNeedsHumanVerifiedKeysForEveryone) {
  // VerifiedKey and Trusted both satisfy Required. The planned list keeps the order of the input,
  // which is why index 0 is "a" and index 1 is "b".
  auto verified =
      decide(EncryptionPolicy::Required, {recipient("a", PeerTrust::VerifiedKey), recipient("b", PeerTrust::Trusted)});
  ASSERT_TRUE(verified.has_value());
  const auto& planned = std::get<EncryptVerified>(*verified).planned;
  ASSERT_EQ(planned.size(), 2u);
  EXPECT_EQ(planned[0].key.fingerprint, "FPR-a");
  EXPECT_EQ(planned[1].address.local_part, "b");

  // One UnverifiedKey among two recipients is enough to fail the whole send; there is no partial
  // plan under Required.
  expect_failure(decide(EncryptionPolicy::Required,
                        {recipient("a", PeerTrust::VerifiedKey), recipient("b", PeerTrust::UnverifiedKey)}),
                 MailErrorKind::EncryptionRequired,
                 "at least one recipient has no human-verified key; a Required send never falls back to cleartext");
  // The changed key is reported first, even after a keyless recipient.
  expect_failure(
      decide(EncryptionPolicy::Required, {recipient("none", std::nullopt), recipient("b", PeerTrust::KeyChanged)}),
      MailErrorKind::RecipientKeyChanged, "a recipient's key changed and needs review; a Required send cannot proceed");
}

TEST(DecideSend, WhenPossibleEncryptsOnlyWhenEveryoneHasAUsableKey) {
  // UnverifiedKey, which Required turned down above, is good enough for WhenPossible, and the
  // outcome is the separate EncryptOpportunistic type.
  auto all = decide(EncryptionPolicy::WhenPossible,
                    {recipient("a", PeerTrust::UnverifiedKey), recipient("b", PeerTrust::UnverifiedKey)});
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(std::get<EncryptOpportunistic>(*all).planned.size(), 2u);

  auto changed = decide(EncryptionPolicy::WhenPossible,
                        {recipient("ok", PeerTrust::Known), recipient("changed", PeerTrust::KeyChanged),
                         recipient("none", std::nullopt)});
  ASSERT_TRUE(changed.has_value());
  // Of three recipients, "ok" is planned, while "changed" and "none" both land in missing, in
  // input order. A changed key outranks a missing one when the single reason and the single
  // warning are chosen.
  const auto& needs = std::get<NeedsUserDecision>(*changed);
  EXPECT_EQ(needs.reason, DecisionReason::KeyChanged);
  ASSERT_EQ(needs.missing.size(), 2u);
  EXPECT_EQ(needs.missing[0].local_part, "changed");
  EXPECT_EQ(needs.missing[1].local_part, "none");
  ASSERT_EQ(needs.planned.size(), 1u);
  EXPECT_EQ(needs.warnings, std::vector<std::string>{"A recipient's key has changed since you last wrote to them. "
                                                     "Review the new fingerprint before sending."});

  // A Distrusted key counts as no key: the user is asked, with the reason MissingKeys. That
  // differs from Blocked, which ends the send with an error.
  auto distrusted = decide(EncryptionPolicy::WhenPossible,
                           {recipient("a", PeerTrust::Trusted), recipient("d", PeerTrust::Distrusted)});
  ASSERT_TRUE(distrusted.has_value());
  const auto& missing = std::get<NeedsUserDecision>(*distrusted);
  EXPECT_EQ(missing.reason, DecisionReason::MissingKeys);
  EXPECT_EQ(missing.warnings, std::vector<std::string>{"Some recipients have no usable key. Sending now would put "
                                                       "the message body in the clear for everyone on it."});

  // A key known only from the recipient's domain is not used by the engine: keyless.
  auto wkd = decide(EncryptionPolicy::WhenPossible, {recipient("w", PeerTrust::Trusted, KeySource::Wkd)});
  ASSERT_TRUE(wkd.has_value());
  // The contact is Trusted, so it is the source of the key that rules it out, not the trust level.
  EXPECT_EQ(std::get<NeedsUserDecision>(*wkd).reason, DecisionReason::MissingKeys);
}

TEST(DecideSend, ClearAndSignOnlyCountWhoCouldHaveReceivedItEncrypted) {
  // "a" (unverified) and "c" (trusted) have usable keys and "b" has none, which gives the "2 of 3"
  // in the second warning.
  const std::vector<SendRecipient> three = {recipient("a", PeerTrust::UnverifiedKey), recipient("b", std::nullopt),
                                            recipient("c", PeerTrust::Trusted)};
  auto clear = decide(EncryptionPolicy::Never, three);
  ASSERT_TRUE(clear.has_value());
  EXPECT_EQ(
      std::get<Cleartext>(*clear).warnings,
      (std::vector<std::string>{"This message is not encrypted. Its contents are readable by both mail providers.",
                                "2 of 3 recipients could have received this encrypted."}));
  // Neither the keyless recipient nor the one with a changed key could have been sent an encrypted
  // copy. The count is zero, and the line about it is expected to be absent, not to read "0 of 2".
  auto sign = decide(EncryptionPolicy::SignOnly, {recipient("b", std::nullopt), recipient("k", PeerTrust::KeyChanged)});
  ASSERT_TRUE(sign.has_value());
  EXPECT_EQ(std::get<SignOnly>(*sign).warnings,
            std::vector<std::string>{
                "This message is signed but not encrypted. Its contents are readable by both mail providers."});
}

TEST(DecideSend, ModesMapToPolicies) {
  // The strings are mode names, not enumerator names: "clear" is the one that gives Never, while
  // "never" is unknown and gives nullopt.
  EXPECT_EQ(encryption_policy_from_mode("when_possible"), EncryptionPolicy::WhenPossible);
  EXPECT_EQ(encryption_policy_from_mode("required"), EncryptionPolicy::Required);
  EXPECT_EQ(encryption_policy_from_mode("sign_only"), EncryptionPolicy::SignOnly);
  EXPECT_EQ(encryption_policy_from_mode("clear"), EncryptionPolicy::Never);
  EXPECT_EQ(encryption_policy_from_mode("never"), std::nullopt);
}

TEST(RecipientKeyLine, NamesTheKeyTailAndItsSource) {
  // The fingerprint has 40 hex digits and the line shows the last 16, here 89ABCDEF01234567. The
  // Autocrypt source and the UnverifiedKey trust each supply part of the wording.
  const PlannedRecipient r{
      address("bob", "example.org", "Bob"),
      KeyCandidate{"0123456789ABCDEF0123456789ABCDEF01234567", KeySource::Autocrypt, PeerTrust::UnverifiedKey}};
  EXPECT_EQ(recipient_key_line(r),
            "Bob <bob@example.org> — key 89ABCDEF01234567 was learned from the sender's mail (unverified), not "
            "verified by you");
}

}  // namespace
}  // namespace larkspine::mail::openpgp
