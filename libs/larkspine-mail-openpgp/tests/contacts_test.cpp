/*
 * Checks how an engine records a contact's key, what it reports when the same or another key turns
 * up for that address, and how one key is picked from several candidates. A sighting goes in
 * through observe, which returns the view for the caller, and bob reads back the stored record, so
 * a test can compare the report with what was kept. The two differ on purpose when a key changes.
 * Ranking and wire names are plain functions and are tested without an engine.
 */
#include <gtest/gtest.h>

#include <larkspine/mail/openpgp/engine.hpp>

#include "fixtures.hpp"

namespace larkspine::mail::openpgp {
namespace {

using namespace testing;

// The two certificates are loaded once for the suite and handed out as const. engine_ is an
// ordinary member, and GoogleTest builds a new fixture object for each test, so contacts do not
// carry over.
class ContactKeys : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    first_ = new Certificate(load_cert("alice.pub.asc"));
    second_ = new Certificate(load_cert("rsa3072.pub.asc"));
  }
  static void TearDownTestSuite() {
    delete first_;
    delete second_;
  }
  static const Certificate& first() { return *first_; }
  static const Certificate& second() { return *second_; }

  KeyChangeView observe(const Certificate& cert, KeySource source, std::uint64_t now,
                        const MailboxAddress& who = address("bob", "example.org")) {
    return observe_contact_key(engine_, who, cert, cert.fingerprint(), source, PreferEncrypt::NoPreference, now);
  }
  // at throws if the contact is absent, which fails the test. The reference points into
  // engine_.contacts, so it is fetched afresh for each check.
  const ContactKey& bob() { return engine_.contacts.at("bob@example.org"); }

  AccountPgpEngine engine_;

 private:
  // Set in SetUpTestSuite and freed in TearDownTestSuite, so first() and second() are valid
  // between those two calls.
  static inline Certificate* first_ = nullptr;
  static inline Certificate* second_ = nullptr;
};

TEST_F(ContactKeys, FirstSightingIsUnverified) {
  const auto view = observe(first(), KeySource::ManualImport, 100);
  ASSERT_TRUE(std::holds_alternative<KeyFirstSeen>(view));
  EXPECT_EQ(std::get<KeyFirstSeen>(view).offered,
            (KeyRecord{first().fingerprint(), KeySource::ManualImport, PeerTrust::UnverifiedKey, 100}));
  // The key is stored on first sight, yet a manual import does not count as verification.
  EXPECT_EQ(bob().trust, PeerTrust::UnverifiedKey);
  EXPECT_EQ(bob().first_seen, 100u);
}

TEST_F(ContactKeys, SameKeyAgainKeepsTrustAndFirstSeenButTakesTheNewSource) {
  // Puts the record in place with a chosen trust and time, so the test can start from a verified
  // key first seen at 50. The sighting at 200 must leave both alone.
  insert_contact_key(engine_, address("bob", "example.org"), first(), PeerTrust::VerifiedKey, KeySource::ManualImport,
                     50, PreferEncrypt::NoPreference);
  const auto view = observe_contact_key(engine_, address("bob", "example.org", "Bob B"), first(), first().fingerprint(),
                                        KeySource::Autocrypt, PreferEncrypt::Mutual, 200);
  EXPECT_TRUE(std::holds_alternative<KeyUnchanged>(view));
  EXPECT_EQ(bob().trust, PeerTrust::VerifiedKey);
  EXPECT_EQ(bob().first_seen, 50u);
  EXPECT_EQ(bob().source, KeySource::Autocrypt);
  EXPECT_EQ(bob().prefer_encrypt, PreferEncrypt::Mutual);
  // The display name is not part of the key, but the latest address is kept.
  EXPECT_EQ(engine_.contacts.size(), 1u);
  EXPECT_EQ(bob().address.canonical_display, "Bob B <bob@example.org>");
}

// Addresses are compared as Autocrypt compares them: in lower case, local part included.
TEST_F(ContactKeys, TheAddressKeyIsInLowerCase) {
  (void)observe(first(), KeySource::ManualImport, 1, address("Bob", "example.org"));
  EXPECT_EQ(observe(first(), KeySource::ManualImport, 2, address("bob", "Example.ORG")), KeyChangeView{KeyUnchanged{}});
  EXPECT_EQ(engine_.contacts.size(), 1u);
  EXPECT_EQ(engine_.contacts.begin()->first, "bob@example.org");
  // Folding reaches past ASCII: Ä becomes ä.
  EXPECT_EQ(address_key(address("ÄDA", "Example.TEST")), "äda@example.test");
}

// With record_kept true the old record must survive the sighting untouched; with false the new key
// takes its place, marked KeyChanged.
struct ChangeCase {
  PeerTrust stored;
  KeySource source;
  bool record_kept;
};

TEST_F(ContactKeys, DifferentKeyIsReportedAndOnlyAnAutocryptHeaderKeepsUserDecisions) {
  const std::vector<ChangeCase> cases = {
      // An unauthenticated header never undoes what the user decided...
      {PeerTrust::VerifiedKey, KeySource::Autocrypt, true},
      {PeerTrust::Trusted, KeySource::Autocrypt, true},
      {PeerTrust::Blocked, KeySource::Autocrypt, true},
      {PeerTrust::Distrusted, KeySource::Autocrypt, true},
      // ...while every other state, and any manual import, records the new key as KeyChanged.
      {PeerTrust::UnverifiedKey, KeySource::Autocrypt, false},
      {PeerTrust::Unknown, KeySource::Autocrypt, false},
      {PeerTrust::Known, KeySource::Autocrypt, false},
      {PeerTrust::KeyChanged, KeySource::Autocrypt, false},
      {PeerTrust::VerifiedKey, KeySource::ManualImport, false},
      {PeerTrust::Blocked, KeySource::ManualImport, false},
      {PeerTrust::Distrusted, KeySource::ManualImport, false},
  };
  for (const ChangeCase& c : cases) {
    SCOPED_TRACE(std::string(peer_trust_name(c.stored)) + " / " + std::string(key_source_wire_name(c.source)));
    // Clearing makes each row's starting trust come from that row and not from the one before.
    engine_.contacts.clear();
    insert_contact_key(engine_, address("bob", "example.org"), first(), c.stored, KeySource::ManualImport, 10,
                       PreferEncrypt::Mutual);
    const auto view = observe(second(), c.source, 500);
    ASSERT_TRUE(std::holds_alternative<KeyChanged>(view));
    const auto& change = std::get<KeyChanged>(view);
    EXPECT_EQ(change.old, (KeyRecord{first().fingerprint(), KeySource::ManualImport, c.stored, 10}));
    // The report is the same for kept and replaced records. It lists the new key as UnverifiedKey,
    // while a replaced record is stored as KeyChanged, so the two trust values are not
    // interchangeable.
    EXPECT_EQ(change.new_key, (KeyRecord{second().fingerprint(), c.source, PeerTrust::UnverifiedKey, 500}));
    EXPECT_TRUE(change.blocks_automatic_encryption);
    EXPECT_TRUE(change.requires_user_decision);
    EXPECT_EQ(change.discovery_source, c.source);
    // Kept covers the other fields too: first_seen stays 10 and the preference stays Mutual,
    // although the sighting said 500 and NoPreference.
    if (c.record_kept) {
      EXPECT_EQ(bob().fingerprint, first().fingerprint());
      EXPECT_EQ(bob().trust, c.stored);
      EXPECT_EQ(bob().first_seen, 10u);
      EXPECT_EQ(bob().source, KeySource::ManualImport);
      EXPECT_EQ(bob().prefer_encrypt, PreferEncrypt::Mutual);
    } else {
      EXPECT_EQ(bob().fingerprint, second().fingerprint());
      EXPECT_EQ(bob().trust, PeerTrust::KeyChanged);
      EXPECT_EQ(bob().first_seen, 500u);
      EXPECT_EQ(bob().source, c.source);
    }
  }
}

TEST_F(ContactKeys, ListFollowsAddressKeyOrder) {
  (void)observe(first(), KeySource::ManualImport, 1, address("zed", "example.org"));
  (void)observe(second(), KeySource::ManualImport, 1, address("amy", "example.org"));
  // zed was filed before amy, so the order below comes from the address keys and not from arrival.
  const auto known = list_contact_keys(engine_);
  ASSERT_EQ(known.size(), 2u);
  EXPECT_EQ(known[0].contact_address, "amy@example.org");
  EXPECT_EQ(known[0].certificate.fingerprint(), second().fingerprint());
  EXPECT_EQ(known[1].contact_address, "zed@example.org");
}

TEST(BestRecipientKey, SourceDecidesBeforeTrustAndDisabledSourcesAreLeftOut) {
  const KeyCandidate imported{"A", KeySource::ManualImport, PeerTrust::Trusted};
  const KeyCandidate learned{"B", KeySource::Autocrypt, PeerTrust::Unknown};
  const KeyCandidate learned_better{"C", KeySource::Autocrypt, PeerTrust::VerifiedKey};
  const KeyCandidate fetched{"D", KeySource::Wkd, PeerTrust::Trusted};

  const std::vector<KeyCandidate> mixed = {imported, learned};
  // Autocrypt outranks ManualImport, so the Unknown key beats the Trusted one. With the first flag
  // false, Autocrypt candidates drop out and the imported key is left.
  EXPECT_EQ(best_recipient_key(mixed, true, false), learned);
  EXPECT_EQ(best_recipient_key(mixed, false, false), imported);
  // The VerifiedKey sits between two Unknown ones, so neither a first-wins nor a last-wins rule
  // could pass.
  const std::vector<KeyCandidate> same_source = {learned, learned_better, learned};
  EXPECT_EQ(best_recipient_key(same_source, true, false), learned_better);
  const std::vector<KeyCandidate> only_wkd = {fetched};
  // The second flag admits Wkd in the same way: a lone candidate from a disabled source gives no
  // key at all.
  EXPECT_EQ(best_recipient_key(only_wkd, true, false), std::nullopt);
  EXPECT_EQ(best_recipient_key(only_wkd, true, true), fetched);
  EXPECT_EQ(best_recipient_key({}, true, true), std::nullopt);
  // Equal in both: the first one wins.
  const KeyCandidate twin{"E", KeySource::Autocrypt, PeerTrust::Unknown};
  const std::vector<KeyCandidate> ties = {learned, twin};
  EXPECT_EQ(best_recipient_key(ties, true, false), learned);
}

TEST(KeySourceNames, RoundTripTheirWireNames) {
  // The loops cover values 0 to 5 and 0 to 7. An enumerator added beyond them stays untested until
  // the bound is raised.
  for (int i = 0; i < 6; ++i) {
    const auto source = static_cast<KeySource>(i);
    EXPECT_EQ(key_source_from_wire_name(key_source_wire_name(source)), source);
  }
  for (int i = 0; i < 8; ++i) {
    const auto trust = static_cast<PeerTrust>(i);
    EXPECT_EQ(peer_trust_from_name(peer_trust_name(trust)), trust);
  }
  // Text that is not a wire name gives an empty optional, not some default source.
  EXPECT_EQ(key_source_from_wire_name("Autocrypt"), std::nullopt);
}

}  // namespace
}  // namespace larkspine::mail::openpgp
