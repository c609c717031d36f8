#include <larkspine/mail/core/log.hpp>
#include <larkspine/mail/desktop/pgp_engine.hpp>
#include <larkspine/mail/openpgp/certificate.hpp>

#include "support/fake_keychain.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <thread>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace larkspine::mail::desktop {
namespace {

using testing::FakeKeychain;
using testing::read_text_file;
using testing::TempDir;

const std::string kAccount = "5e1f0000-0000-4000-8000-0000000000a1";
const std::string kOther = "5e1f0000-0000-4000-8000-0000000000b2";

// A peer's armoured public key, made fresh.
struct Peer {
  std::string armoured;
  std::string fingerprint;
};

Peer make_peer(std::string_view address) {
  openpgp::AccountPgpEngine scratch;
  const auto at = address.find('@');
  auto fingerprint = openpgp::generate_account_key(
      scratch,
      new_mailbox_address(std::nullopt, std::string(address.substr(0, at)), std::string(address.substr(at + 1))));
  EXPECT_TRUE(fingerprint);
  auto armoured = openpgp::serialize_certificate(*scratch.identity, false, true);
  EXPECT_TRUE(armoured);
  return Peer{std::string(armoured->begin(), armoured->end()), *fingerprint};
}

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The binary certificate cut before its first subkey packet (tag 14): the
// same primary key, with less of its certificate.
std::vector<std::uint8_t> without_subkeys(std::span<const std::uint8_t> packets) {
  std::size_t at = 0;
  while (at < packets.size()) {
    const std::uint8_t head = packets[at];
    std::size_t header = 1;
    std::size_t body = 0;
    unsigned tag = 0;
    if ((head & 0x40) != 0) {  // new format
      tag = head & 0x3f;
      const std::uint8_t first = packets[at + 1];
      if (first < 192) {
        header = 2, body = first;
      } else if (first < 224) {
        header = 3, body = ((first - 192u) << 8) + packets[at + 2] + 192u;
      } else {
        header = 6, body = (std::size_t{packets[at + 2]} << 24) | (std::size_t{packets[at + 3]} << 16) |
                           (std::size_t{packets[at + 4]} << 8) | packets[at + 5];
      }
    } else {  // old format
      tag = (head >> 2) & 0x0f;
      const std::size_t octets = std::size_t{1} << (head & 3);
      header = 1 + octets;
      for (std::size_t i = 0; i < octets; ++i) body = (body << 8) | packets[at + 1 + i];
    }
    if (tag == 14) break;
    at += header + body;
  }
  return {packets.begin(), packets.begin() + static_cast<std::ptrdiff_t>(at)};
}

class PgpEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    holder_ = *load_app_lock(temp_.path(), fake_.keychain);
    holder_->set_kdf_params_for_testing({"argon2id", 1, 8192, 1, 1});
    key_store_ = *load_pgp_store(temp_.path(), holder_);
    accounts_[kAccount] = {kAccount, "Ann Example", "ann@example.org"};
    accounts_[kOther] = {kOther, "   ", "other@example.org"};
  }

  PgpAccountResolver resolver() {
    return [this](std::string_view id) -> Result<PgpAccountView> {
      ++resolver_calls_;
      const auto it = accounts_.find(std::string(id));
      if (it == accounts_.end()) {
        return std::unexpected(
            with_message(new_mail_error(MailErrorKind::AccountConfigurationInvalid), "This account no longer exists."));
      }
      return it->second;
    };
  }

  std::string pgp_json() { return read_text_file(temp_.path() / "pgp.json"); }
  PersistedPgpStore file_store() { return *parse_stored_pgp_file(pgp_json()); }
  static PersistedPgpAccount record(const PersistedPgpStore& store) {
    for (const auto& account : store.accounts) {
      if (account.account_id == kAccount) return account;
    }
    ADD_FAILURE() << "no record";
    return {};
  }

  TempDir temp_;
  FakeKeychain fake_;
  std::shared_ptr<AppLockHolder> holder_;
  std::shared_ptr<PgpKeyStore> key_store_;
  std::map<std::string, PgpAccountView> accounts_;
  int resolver_calls_ = 0;
};

TEST_F(PgpEngineTest, FirstUseCreatesTheIdentityOnceAndLaterUsesChangeNothing) {
  auto first = ensure_pgp_engine(*key_store_, accounts_[kAccount]);
  ASSERT_TRUE(first) << first.error().diagnostic.value_or("");
  ASSERT_TRUE(first->engine.identity);
  EXPECT_EQ(first->engine.own_address->canonical_display, "Ann Example <ann@example.org>");
  EXPECT_EQ(first->engine.prefer_encrypt, openpgp::PreferEncrypt::Mutual);

  const auto passphrase = fake_.backend->get(pgp_keychain_account(kAccount));
  ASSERT_TRUE(passphrase);
  EXPECT_EQ(passphrase->size(), 50u);
  const PersistedPgpStore stored = file_store();
  ASSERT_EQ(stored.accounts.size(), 1u);
  EXPECT_TRUE(stored.accounts[0].encrypted_secret_key.starts_with("-----BEGIN PGP PRIVATE KEY BLOCK-----"));
  EXPECT_TRUE(stored.accounts[0].peers.empty());
  ASSERT_EQ(stored.audit.size(), 1u);
  EXPECT_EQ(stored.audit[0].sequence, 1u);
  EXPECT_EQ(stored.audit[0].action, AuditAction::IdentityCreated);
  EXPECT_EQ(stored.audit[0].account_id, kAccount);
  // The passphrase is nowhere in the file.
  EXPECT_EQ(pgp_json().find(*passphrase), std::string::npos);

  const std::string file_before = pgp_json();
  accounts_[kAccount].display_name = "Ann Renamed";
  auto second = ensure_pgp_engine(*key_store_, accounts_[kAccount]);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->engine.identity->fingerprint(), first->engine.identity->fingerprint());
  EXPECT_EQ(second->engine.own_address->canonical_display, "Ann Renamed <ann@example.org>");
  EXPECT_EQ(pgp_json(), file_before);

  // A blank display name gives a bare address.
  auto other = ensure_pgp_engine(*key_store_, accounts_[kOther]);
  ASSERT_TRUE(other);
  EXPECT_EQ(other->engine.own_address->canonical_display, "other@example.org");
  EXPECT_FALSE(other->engine.own_address->display_name.has_value());
}

TEST_F(PgpEngineTest, CreationWhileArmedSealsThePassphraseInsteadOfTheKeychain) {
  ASSERT_TRUE(applock_arm(*holder_, "pin", {}));
  auto engine = ensure_pgp_engine(*key_store_, accounts_[kAccount]);
  ASSERT_TRUE(engine);
  EXPECT_EQ(fake_.backend->get(pgp_keychain_account(kAccount)), std::nullopt);
  EXPECT_TRUE(load_stored_lock(temp_.path() / "applock.json")->sealed_pgp.contains(kAccount));

  applock_lock(*holder_);
  EXPECT_EQ(ensure_pgp_engine(*key_store_, accounts_[kAccount]).error().code, MailErrorKind::VaultLocked);
  ASSERT_TRUE(applock_unlock(*holder_, UnlockFactor::Pin, "pin"));

  // Disarming moves the passphrase to the keychain; the identity still opens.
  ASSERT_TRUE(applock_disarm(*holder_));
  EXPECT_TRUE(fake_.backend->get(pgp_keychain_account(kAccount)));
  auto again = ensure_pgp_engine(*key_store_, accounts_[kAccount]);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->engine.identity->fingerprint(), engine->engine.identity->fingerprint());
}

TEST_F(PgpEngineTest, FailuresOfTheFirstUseLeaveNothingBehind) {
  accounts_[kAccount].email_address = "not an address";
  auto invalid = ensure_pgp_engine(*key_store_, accounts_[kAccount]);
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().code, MailErrorKind::AccountConfigurationInvalid);
  EXPECT_EQ(invalid.error().diagnostic, "pgp.invalid_mailbox_address");
  EXPECT_FALSE(std::filesystem::exists(temp_.path() / "pgp.json"));
  EXPECT_TRUE(fake_.backend->accounts().empty());
  accounts_[kAccount].email_address = "ann@example.org";

  std::filesystem::create_directory(temp_.path() / "pgp.json.tmp");
  auto unsaved = ensure_pgp_engine(*key_store_, accounts_[kAccount]);
  ASSERT_FALSE(unsaved);
  EXPECT_EQ(unsaved.error().diagnostic, "pgp.write_failed");
  EXPECT_EQ(fake_.backend->get(pgp_keychain_account(kAccount)), std::nullopt);
  EXPECT_FALSE(key_store_->has_account(kAccount));
  std::filesystem::remove(temp_.path() / "pgp.json.tmp");

  fake_.backend->fail_store(true);
  EXPECT_EQ(ensure_pgp_engine(*key_store_, accounts_[kAccount]).error().diagnostic, "credentials.keyring_set_failed");
  EXPECT_FALSE(key_store_->has_account(kAccount));
}

// The passphrase is read only when a secret key is needed: the build
// succeeds, the unlock fails, and nothing is written.
TEST_F(PgpEngineTest, StoredPassphraseProblemsFailTheUnlock) {
  ASSERT_TRUE(ensure_pgp_engine(*key_store_, accounts_[kAccount]));
  const std::string genuine = *fake_.backend->get(pgp_keychain_account(kAccount));
  const std::string file_before = pgp_json();

  fake_.backend->put(pgp_keychain_account(kAccount), " \t ");
  auto built = ensure_pgp_engine(*key_store_, accounts_[kAccount]);
  ASSERT_TRUE(built);
  auto blank = openpgp::identity_with_open_secrets(built->engine);
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().code, MailErrorKind::PolicyViolation);
  EXPECT_EQ(blank.error().diagnostic, "empty passphrase rejected: secret key export must be protected");

  fake_.backend->put(pgp_keychain_account(kAccount), "some other passphrase");
  auto wrong = openpgp::identity_with_open_secrets(built->engine);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().code, MailErrorKind::VaultPassphraseInvalid);
  EXPECT_EQ(wrong.error().diagnostic, "secret key did not unlock with the supplied passphrase");
  EXPECT_EQ(pgp_json(), file_before);
  fake_.backend->put(pgp_keychain_account(kAccount), genuine);
  EXPECT_TRUE(openpgp::identity_with_open_secrets(built->engine)) << "a failed unlock is not held";
}

// A stored peer that no longer loads is skipped and logged (by its place,
// never its address or key); the identity and the other peers work, and the
// bad record stays in pgp.json as it was, also through a later save.
TEST_F(PgpEngineTest, APeerThatNoLongerLoadsIsSkippedAndKept) {
  ASSERT_TRUE(ensure_pgp_engine(*key_store_, accounts_[kAccount]));
  const Peer amy = make_peer("amy@example.org");
  const Peer cal = make_peer("cal@example.org");
  const Peer bob = make_peer("bob@example.org");
  std::string cut = bob.armoured;
  cut.erase(cut.size() / 2, 40);
  struct Case {
    const char* name;
    PersistedPeer bad;
    std::string diagnostic;
  };
  const Case cases[] = {
      {"not a key",
       {"bob@example.org", "not a key", PeerTrust::Known, KeySource::Wkd, 1, PreferEncrypt::Mutual},
       "certificate did not parse"},
      {"a damaged key", {"bob@example.org", cut, PeerTrust::Known, KeySource::Wkd, 1, PreferEncrypt::Mutual}, ""},
      {"not an address",
       {"bob at example", bob.armoured, PeerTrust::Known, KeySource::Wkd, 1, PreferEncrypt::Mutual},
       "pgp.invalid_mailbox_address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PersistedPgpStore file = file_store();
    for (PersistedPgpAccount& account : file.accounts) {
      if (account.account_id != kAccount) continue;
      account.peers = {{"amy@example.org", amy.armoured, PeerTrust::Known, KeySource::Wkd, 1, PreferEncrypt::Mutual},
                       c.bad,
                       {"cal@example.org", cal.armoured, PeerTrust::Known, KeySource::Wkd, 1, PreferEncrypt::Mutual}};
    }
    testing::write_text_file(temp_.path() / "pgp.json", *pgp_store_to_text(file));
    key_store_ = *load_pgp_store(temp_.path(), holder_);
    const std::string file_before = pgp_json();

    log::CaptureForTesting capture;
    auto loaded = ensure_pgp_engine(*key_store_, accounts_[kAccount]);
    ASSERT_TRUE(loaded) << loaded.error().diagnostic.value_or("");
    ASSERT_TRUE(loaded->engine.identity);
    EXPECT_TRUE(openpgp::identity_with_open_secrets(loaded->engine));
    std::vector<std::string> addresses;
    for (const auto& entry : loaded->engine.contacts) addresses.push_back(entry.first);
    EXPECT_EQ(addresses, (std::vector<std::string>{"amy@example.org", "cal@example.org"}));
    const auto event = capture.find("pgp.peer_key_skipped");
    ASSERT_TRUE(event.has_value());
    EXPECT_EQ(event->level, log::Level::Warn);
    EXPECT_EQ(event->field("account"), kAccount);
    EXPECT_EQ(event->field("peer"), "1");
    if (!c.diagnostic.empty()) {
      EXPECT_EQ(event->field("error"), c.diagnostic);
    }
    EXPECT_FALSE(capture.contains_text("bob")) << "the peer's address stays out of the log";
    EXPECT_FALSE(pgp_engine_changed(*loaded)) << "skipping a peer changes nothing to save";
    EXPECT_EQ(pgp_json(), file_before);

    // A key learned later is saved beside the bad record, which is kept.
    const Peer dan = make_peer("dan@example.org");
    auto certificate = openpgp::import_certificate(bytes_of(dan.armoured));
    ASSERT_TRUE(certificate);
    (void)openpgp::observe_contact_key(loaded->engine, *parse_pgp_mailbox_address("dan@example.org", std::nullopt),
                                       *certificate, dan.fingerprint, openpgp::KeySource::Autocrypt,
                                       openpgp::PreferEncrypt::Mutual, 42);
    EXPECT_TRUE(pgp_engine_changed(*loaded));
    ASSERT_TRUE(save_pgp_identity(*key_store_, kAccount, *loaded, AuditAction::EngineStateSaved));
    const PersistedPgpAccount stored = record(file_store());
    ASSERT_EQ(stored.peers.size(), 4u);
    EXPECT_TRUE(std::find(stored.peers.begin(), stored.peers.end(), c.bad) != stored.peers.end());
  }
}

// Building an engine and saving it open no secret key; the first decryption
// or signature does, and the key then stays open until the app locks or the
// account is removed.
TEST_F(PgpEngineTest, SecretKeysOpenOnFirstNeedAndCloseWhenTheAppLocks) {
  ASSERT_TRUE(applock_arm(*holder_, "pin", {}));
  const auto open_count = [this] {
    return holder_->with_state([](AppLockState& state) { return state.open_identities.size(); });
  };
  const std::uint64_t start = pgp_key_unlocks_for_testing();
  auto first = ensure_pgp_engine(*key_store_, accounts_[kAccount]);
  ASSERT_TRUE(first);
  const std::string block = record(file_store()).encrypted_secret_key;
  auto built = ensure_pgp_engine(*key_store_, accounts_[kAccount]);
  ASSERT_TRUE(built);
  const Peer bob = make_peer("bob@example.org");
  auto bob_cert = openpgp::import_certificate(bytes_of(bob.armoured));
  (void)openpgp::observe_contact_key(built->engine, *parse_pgp_mailbox_address("bob@example.org", std::nullopt),
                                     *bob_cert, bob.fingerprint, openpgp::KeySource::Autocrypt,
                                     openpgp::PreferEncrypt::Mutual, 9);
  ASSERT_TRUE(save_pgp_identity(*key_store_, kAccount, *built, AuditAction::EngineStateSaved));
  EXPECT_EQ(record(file_store()).encrypted_secret_key, block) << "the stored key block goes back unchanged";
  EXPECT_EQ(record(file_store()).peers.size(), 1u);
  EXPECT_EQ(pgp_key_unlocks_for_testing(), start) << "creating, building and saving unlock nothing";
  EXPECT_EQ(open_count(), 0u);

  auto opened = openpgp::identity_with_open_secrets(built->engine);
  ASSERT_TRUE(opened) << format_mail_error(opened.error());
  EXPECT_EQ(pgp_key_unlocks_for_testing(), start + 1);
  EXPECT_TRUE(openpgp::select_signing_keypair(*opened, openpgp::reference_now())) << "its signing key is open";
  EXPECT_FALSE(openpgp::select_signing_keypair(*built->engine.identity, openpgp::reference_now()))
      << "the engine's own copy stays encrypted";
  auto again = ensure_pgp_engine(*key_store_, accounts_[kAccount]);
  ASSERT_TRUE(again && openpgp::identity_with_open_secrets(again->engine));
  EXPECT_EQ(pgp_key_unlocks_for_testing(), start + 1) << "a later engine uses the key already open";
  EXPECT_EQ(open_count(), 1u);

  applock_lock(*holder_);
  EXPECT_EQ(open_count(), 0u) << "locking drops the open key";
  EXPECT_FALSE(openpgp::identity_with_open_secrets(again->engine)) << "nor can a locked app open it";
  ASSERT_TRUE(applock_unlock(*holder_, UnlockFactor::Pin, "pin"));
  ASSERT_TRUE(openpgp::identity_with_open_secrets(again->engine));
  EXPECT_EQ(pgp_key_unlocks_for_testing(), start + 2) << "after a lock the next use unlocks again";

  ASSERT_TRUE(forget_account_secrets(*key_store_, kAccount));
  EXPECT_EQ(open_count(), 0u) << "removing the account drops its open key";
}

TEST_F(PgpEngineTest, SaveWritesPeersInAddressOrderAndRefusesWhatCannotBeExported) {
  auto loaded = ensure_pgp_engine(*key_store_, accounts_[kAccount]);
  ASSERT_TRUE(loaded);
  for (const char* address : {"zed@example.org", "mia@example.org", "abe@example.org"}) {
    const Peer peer = make_peer(address);
    auto certificate = openpgp::import_certificate(
        std::span(reinterpret_cast<const std::uint8_t*>(peer.armoured.data()), peer.armoured.size()));
    ASSERT_TRUE(certificate);
    (void)openpgp::observe_contact_key(loaded->engine, *parse_pgp_mailbox_address(address, std::nullopt), *certificate,
                                       peer.fingerprint, openpgp::KeySource::Autocrypt, openpgp::PreferEncrypt::Mutual,
                                       42);
  }
  ASSERT_TRUE(save_pgp_identity(*key_store_, kAccount, *loaded, AuditAction::EngineStateSaved));
  const PersistedPgpAccount& stored = record(file_store());
  ASSERT_EQ(stored.peers.size(), 3u);
  EXPECT_EQ(stored.peers[0].address, "abe@example.org");
  EXPECT_EQ(stored.peers[2].address, "zed@example.org");
  EXPECT_EQ(stored.peers[1].source, KeySource::Autocrypt);
  EXPECT_TRUE(stored.peers[1].public_key.starts_with("-----BEGIN PGP PUBLIC KEY BLOCK-----"));
  EXPECT_EQ(stored.peers[1].first_seen, 42);

  // The saved block opens with the stored passphrase and carries the peers.
  auto reloaded = ensure_pgp_engine(*key_store_, accounts_[kAccount]);
  ASSERT_TRUE(reloaded);
  EXPECT_EQ(reloaded->engine.contacts.size(), 3u);

  LoadedPgpEngine empty;
  EXPECT_EQ(save_pgp_identity(*key_store_, kAccount, empty, AuditAction::EngineStateSaved).error().diagnostic,
            "pgp.no_identity_to_save");

  LoadedPgpEngine still_locked;
  const std::string& block = stored.encrypted_secret_key;
  auto locked_identity =
      openpgp::import_private_key(std::span(reinterpret_cast<const std::uint8_t*>(block.data()), block.size()));
  ASSERT_TRUE(locked_identity);
  still_locked.engine.identity = std::move(*locked_identity);
  const std::string file_before = pgp_json();
  auto refused = save_pgp_identity(*key_store_, kAccount, still_locked, AuditAction::EngineStateSaved);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, MailErrorKind::PolicyViolation);
  EXPECT_EQ(refused.error().diagnostic, "a secret key is locked under a different passphrase; unlock it before export");
  EXPECT_EQ(pgp_json(), file_before);
}

TEST_F(PgpEngineTest, DuplicatePeerRecordsCollapseToTheLaterOne) {
  ASSERT_TRUE(ensure_pgp_engine(*key_store_, accounts_[kAccount]));
  const Peer early = make_peer("bob@example.org");
  const Peer late = make_peer("bob@example.org");
  PersistedPgpAccount doubled = *key_store_->clone_pgp_account(kAccount);
  // The first spelling is the same address key once normalised.
  doubled.peers = {{" <bob@example.org>", early.armoured, PeerTrust::Known, KeySource::Wkd, 1, PreferEncrypt::Mutual},
                   {"bob@example.org", early.armoured, PeerTrust::Known, KeySource::Wkd, 1, PreferEncrypt::Mutual},
                   {"bob@example.org", late.armoured, PeerTrust::Trusted, KeySource::Wkd, 2, PreferEncrypt::Mutual}};
  ASSERT_TRUE(append_pgp_audit(*key_store_, kAccount, AuditAction::EngineStateSaved, doubled));
  auto loaded = ensure_pgp_engine(*key_store_, accounts_[kAccount]);
  ASSERT_TRUE(loaded);
  ASSERT_EQ(loaded->engine.contacts.size(), 1u);
  EXPECT_EQ(loaded->engine.contacts.begin()->second.fingerprint, late.fingerprint);
  ASSERT_TRUE(save_pgp_identity(*key_store_, kAccount, *loaded, AuditAction::EngineStateSaved));
  const PersistedPgpAccount& stored = record(file_store());
  ASSERT_EQ(stored.peers.size(), 1u);
  EXPECT_EQ(stored.peers[0].address, "bob@example.org");
  EXPECT_EQ(stored.peers[0].trust, PeerTrust::Trusted);
}

TEST_F(PgpEngineTest, ConcurrentFirstUsesCreateOneIdentity) {
  std::vector<std::string> fingerprints(4);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < fingerprints.size(); ++i) {
    threads.emplace_back([&, i] {
      auto engine = ensure_pgp_engine(*key_store_, accounts_[kAccount]);
      if (engine) fingerprints[i] = engine->engine.identity->fingerprint();
    });
  }
  for (auto& thread : threads) thread.join();
  for (const std::string& fingerprint : fingerprints) EXPECT_EQ(fingerprint, fingerprints[0]);
  EXPECT_FALSE(fingerprints[0].empty());
  const PersistedPgpStore stored = file_store();
  EXPECT_EQ(stored.accounts.size(), 1u);
  EXPECT_EQ(stored.audit.size(), 1u);
}

// Two engines of one account built before either is saved: neither save
// undoes the other's change.
TEST_F(PgpEngineTest, InterleavedSavesOfOneAccountLoseNoUpdate) {
  const Peer bob = make_peer("bob@example.org");
  ASSERT_TRUE(pgp_import_peer_key(*key_store_, resolver(), {kAccount, "bob@example.org", bob.armoured}));

  auto verifying = ensure_pgp_engine(*key_store_, accounts_[kAccount]);
  auto learning = ensure_pgp_engine(*key_store_, accounts_[kAccount]);
  ASSERT_TRUE(verifying && learning);
  verifying->engine.contacts.at("bob@example.org").trust = openpgp::PeerTrust::VerifiedKey;
  const Peer carol = make_peer("carol@example.org");
  auto carol_cert = openpgp::import_certificate(
      std::span(reinterpret_cast<const std::uint8_t*>(carol.armoured.data()), carol.armoured.size()));
  (void)openpgp::observe_contact_key(learning->engine, *parse_pgp_mailbox_address("carol@example.org", std::nullopt),
                                     *carol_cert, carol.fingerprint, openpgp::KeySource::Autocrypt,
                                     openpgp::PreferEncrypt::Mutual, 7);

  ASSERT_TRUE(save_pgp_identity(*key_store_, kAccount, *verifying, AuditAction::PeerKeyVerified));
  ASSERT_TRUE(save_pgp_identity(*key_store_, kAccount, *learning, AuditAction::EngineStateSaved));
  const PersistedPgpAccount& stored = record(file_store());
  ASSERT_EQ(stored.peers.size(), 2u);
  EXPECT_EQ(stored.peers[0].address, "bob@example.org");
  EXPECT_EQ(stored.peers[0].trust, PeerTrust::VerifiedKey);
  EXPECT_EQ(stored.peers[1].address, "carol@example.org");

  // An engine built before the account was forgotten cannot bring it back.
  auto stale = ensure_pgp_engine(*key_store_, accounts_[kAccount]);
  ASSERT_TRUE(stale);
  ASSERT_TRUE(forget_account_secrets(*key_store_, kAccount));
  fake_.backend->put(pgp_keychain_account(kAccount), "left over");
  EXPECT_EQ(save_pgp_identity(*key_store_, kAccount, *stale, AuditAction::EngineStateSaved).error().diagnostic,
            "pgp.account_missing_at_save");
  EXPECT_FALSE(key_store_->has_account(kAccount));
}

TEST_F(PgpEngineTest, ConcurrentCommandsOnOneAccountKeepEveryImport) {
  ASSERT_TRUE(ensure_pgp_engine(*key_store_, accounts_[kAccount]));
  std::vector<Peer> peers;
  for (int i = 0; i < 4; ++i) peers.push_back(make_peer("peer" + std::to_string(i) + "@example.org"));
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      const std::string address = "peer" + std::to_string(i) + "@example.org";
      if (!pgp_import_peer_key(*key_store_, resolver(), {kAccount, address, peers[i].armoured})) ++failures;
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(record(file_store()).peers.size(), 4u);
}

TEST_F(PgpEngineTest, ImportReportsAndLogsTheKeyChange) {
  const Peer first = make_peer("bob@example.org");
  log::CaptureForTesting capture;
  auto imported = pgp_import_peer_key(*key_store_, resolver(), {kAccount, "<bob@example.org>", first.armoured});
  ASSERT_TRUE(imported) << imported.error().diagnostic.value_or("");
  EXPECT_EQ(*imported, first.fingerprint);
  auto event = capture.find("pgp.peer_key_imported");
  ASSERT_TRUE(event);
  EXPECT_EQ(event->level, log::Level::Info);
  const std::string verdict = *event->field("verdict");
  EXPECT_TRUE(verdict.starts_with("FirstKey { offered: KeyRecord { fingerprint: \"" + first.fingerprint +
                                  "\", source: ManualImport, trust: UnverifiedKey, first_seen: "))
      << verdict;
  EXPECT_EQ(record(file_store()).peers.at(0).trust, PeerTrust::UnverifiedKey);

  ASSERT_TRUE(pgp_verify_peer_key(*key_store_, resolver(), {kAccount, "bob@example.org", first.fingerprint}));
  const Peer second = make_peer("bob@example.org");
  auto replaced = pgp_import_peer_key(*key_store_, resolver(), {kAccount, "bob@example.org", second.armoured});
  ASSERT_TRUE(replaced);
  EXPECT_EQ(*replaced, second.fingerprint);
  const std::string changed = *capture.events().back().field("verdict");
  EXPECT_TRUE(changed.starts_with("Changed { old: KeyRecord { fingerprint: \"" + first.fingerprint +
                                  "\", source: ManualImport, trust: VerifiedKey, first_seen: "))
      << changed;
  EXPECT_NE(changed.find("new: KeyRecord { fingerprint: \"" + second.fingerprint +
                         "\", source: ManualImport, trust: UnverifiedKey"),
            std::string::npos);
  EXPECT_TRUE(changed.ends_with(
      "blocks_automatic_encryption: true, requires_user_decision: true, discovery_source: ManualImport }"));
  const PersistedPgpStore stored = file_store();
  EXPECT_EQ(record(stored).peers.at(0).trust, PeerTrust::KeyChanged);
  EXPECT_EQ(stored.audit.back().action, AuditAction::PeerKeyImported);

  auto not_a_key = pgp_import_peer_key(*key_store_, resolver(), {kAccount, "bob@example.org", "garbage"});
  ASSERT_FALSE(not_a_key);
  EXPECT_EQ(not_a_key.error().code, MailErrorKind::ImportRejected);
  EXPECT_EQ(pgp_import_peer_key(*key_store_, resolver(), {kAccount, "no address", first.armoured}).error().diagnostic,
            "pgp.invalid_mailbox_address");
}

// The same key offered again with more of its certificate (here its
// encryption subkey): the fuller certificate reaches the file.
TEST_F(PgpEngineTest, ReimportOfTheSameKeyStoresItsUpdatedCertificate) {
  const Peer bob = make_peer("bob@example.org");
  auto full = openpgp::import_certificate(bytes_of(bob.armoured));
  ASSERT_TRUE(full);
  const std::vector<std::uint8_t> cut = without_subkeys(full->packets());
  auto primary_only = openpgp::import_certificate(cut);
  ASSERT_TRUE(primary_only) << primary_only.error().diagnostic.value_or("");
  ASSERT_EQ(primary_only->fingerprint(), bob.fingerprint);
  ASSERT_LT(primary_only->packets().size(), full->packets().size());
  auto armoured = openpgp::serialize_certificate(*primary_only, false, true);
  ASSERT_TRUE(armoured);

  ASSERT_TRUE(pgp_import_peer_key(*key_store_, resolver(),
                                  {kAccount, "bob@example.org", std::string(armoured->begin(), armoured->end())}));
  ASSERT_TRUE(pgp_import_peer_key(*key_store_, resolver(), {kAccount, "bob@example.org", bob.armoured}));
  const PersistedPeer stored = record(file_store()).peers.at(0);
  auto reread = openpgp::import_certificate(bytes_of(stored.public_key));
  ASSERT_TRUE(reread);
  EXPECT_EQ(reread->packets(), full->packets());
  EXPECT_EQ(stored.trust, PeerTrust::UnverifiedKey);
  EXPECT_EQ(file_store().audit.back().action, AuditAction::PeerKeyImported);
}

TEST_F(PgpEngineTest, VerifyNormalisesTheTypedFingerprint) {
  const Peer bob = make_peer("bob@example.org");
  ASSERT_TRUE(pgp_import_peer_key(*key_store_, resolver(), {kAccount, "bob@example.org", bob.armoured}));
  std::string lower;
  for (char c : bob.fingerprint) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string grouped;
  for (std::size_t i = 0; i < bob.fingerprint.size(); i += 4) {
    grouped += bob.fingerprint.substr(i, 4) + (i == 16 ? "\n" : "\u00a0 ");
  }
  struct Case {
    std::string typed;
    std::optional<MailErrorKind> error;
    std::string diagnostic;
  };
  const std::string not_hex = "fingerprint is not hexadecimal or is out of range";
  const Case cases[] = {
      {lower, std::nullopt, ""},
      {grouped, std::nullopt, ""},
      {"0x" + lower, std::nullopt, ""},
      {" 0X" + bob.fingerprint + "\t", std::nullopt, ""},
      {"0x0x" + bob.fingerprint, MailErrorKind::ImportRejected, not_hex},
      {"", MailErrorKind::ImportRejected, not_hex},
      {"0x", MailErrorKind::ImportRejected, not_hex},
      {std::string(129, 'A'), MailErrorKind::ImportRejected, not_hex},
      {bob.fingerprint.substr(0, 39) + "G", MailErrorKind::ImportRejected, not_hex},
      // E2 80 41 is a broken sequence and an 'A', not one white-space character.
      {bob.fingerprint.substr(0, 20) +
           "\xe2\x80"
           "A" +
           bob.fingerprint.substr(20),
       MailErrorKind::ImportRejected, not_hex},
      {bob.fingerprint.substr(bob.fingerprint.size() - 16), MailErrorKind::SignatureInvalid,
       "the fingerprint does not match the key on record"},
  };
  for (const Case& c : cases) {
    auto verified = pgp_verify_peer_key(*key_store_, resolver(), {kAccount, "bob@example.org", c.typed});
    if (!c.error) {
      EXPECT_TRUE(verified) << c.typed;
      continue;
    }
    ASSERT_FALSE(verified) << c.typed;
    EXPECT_EQ(verified.error().code, *c.error) << c.typed;
    EXPECT_EQ(verified.error().diagnostic, c.diagnostic) << c.typed;
    // The keys dialog shows the message: the refusal's own words, not the kind's.
    EXPECT_EQ(verified.error().message, c.diagnostic) << c.typed;
  }
  EXPECT_EQ(record(file_store()).peers.at(0).trust, PeerTrust::VerifiedKey);

  // No key for the address: refused before the fingerprint is looked at.
  auto unknown = pgp_verify_peer_key(*key_store_, resolver(), {kAccount, "carol@example.org", "zz"});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().code, MailErrorKind::PolicyViolation);
  EXPECT_EQ(unknown.error().diagnostic, "no key on record for this contact");
  EXPECT_EQ(unknown.error().message, "no key on record for this contact");

  // A blocked contact becomes VerifiedKey.
  PersistedPgpAccount blocked = *key_store_->clone_pgp_account(kAccount);
  blocked.peers[0].trust = PeerTrust::Blocked;
  ASSERT_TRUE(append_pgp_audit(*key_store_, kAccount, AuditAction::EngineStateSaved, blocked));
  ASSERT_TRUE(pgp_verify_peer_key(*key_store_, resolver(), {kAccount, "bob@example.org", bob.fingerprint}));
  EXPECT_EQ(record(file_store()).peers.at(0).trust, PeerTrust::VerifiedKey);
  EXPECT_EQ(record(file_store()).peers.at(0).source, KeySource::ManualImport);
}

// A peer is one contact whatever the letter case of its address: a key that an
// earlier version filed under "Bob@Example.TEST" is found for
// "bob@example.test", imports in other spellings meet it, and it is written
// back in lower case.
TEST_F(PgpEngineTest, PeerAddressesMeetInAnyLetterCase) {
  ASSERT_TRUE(ensure_pgp_engine(*key_store_, accounts_[kAccount]));
  const Peer bob = make_peer("Bob@Example.TEST");
  PersistedPgpAccount earlier = *key_store_->clone_pgp_account(kAccount);
  earlier.peers = {{"Bob@Example.TEST", bob.armoured, PeerTrust::Known, KeySource::ManualImport, 7,
                    PreferEncrypt::NoPreference}};
  ASSERT_TRUE(append_pgp_audit(*key_store_, kAccount, AuditAction::EngineStateSaved, earlier));
  ASSERT_NE(pgp_json().find("\"Bob@Example.TEST\""), std::string::npos);

  auto verified = pgp_verify_peer_key(*key_store_, resolver(), {kAccount, "bob@example.test", bob.fingerprint});
  ASSERT_TRUE(verified) << verified.error().diagnostic.value_or("");
  PersistedPgpAccount stored = record(file_store());
  ASSERT_EQ(stored.peers.size(), 1u);
  EXPECT_EQ(stored.peers[0].address, "bob@example.test");
  EXPECT_EQ(stored.peers[0].trust, PeerTrust::VerifiedKey);
  EXPECT_EQ(stored.peers[0].first_seen, 7);

  // The same key again, in another spelling: the same contact, still verified.
  auto again = pgp_import_peer_key(*key_store_, resolver(), {kAccount, "BOB@example.Test", bob.armoured});
  ASSERT_TRUE(again) << again.error().diagnostic.value_or("");
  EXPECT_EQ(*again, bob.fingerprint);
  stored = record(file_store());
  ASSERT_EQ(stored.peers.size(), 1u);
  EXPECT_EQ(stored.peers[0].trust, PeerTrust::VerifiedKey);
  ASSERT_TRUE(pgp_verify_peer_key(*key_store_, resolver(), {kAccount, "BOB@EXAMPLE.TEST", bob.fingerprint}));

  // Another key for that contact replaces the verified one as a change.
  const Peer other = make_peer("bob@example.test");
  ASSERT_TRUE(pgp_import_peer_key(*key_store_, resolver(), {kAccount, "bob@EXAMPLE.test", other.armoured}));
  stored = record(file_store());
  ASSERT_EQ(stored.peers.size(), 1u);
  EXPECT_EQ(stored.peers[0].trust, PeerTrust::KeyChanged);
  auto reloaded = ensure_pgp_engine(*key_store_, accounts_[kAccount]);
  ASSERT_TRUE(reloaded);
  EXPECT_EQ(reloaded->engine.contacts.at("bob@example.test").fingerprint, other.fingerprint);
}

TEST_F(PgpEngineTest, CommandsAnswerTheLockGateBeforeAnythingElse) {
  ASSERT_TRUE(applock_arm(*holder_, "pin", {}));
  applock_lock(*holder_);
  const auto check = [](const auto& result) {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, MailErrorKind::VaultLocked);
    EXPECT_EQ(result.error().message, "Quillpost is locked. Enter your PIN to continue.");
  };
  check(pgp_own_fingerprint(*key_store_, resolver(), "not even an id"));
  check(pgp_import_peer_key(*key_store_, resolver(), {"x", "a@b", "k"}));
  check(pgp_verify_peer_key(*key_store_, resolver(), {"x", "a@b", "AB"}));
  EXPECT_EQ(resolver_calls_, 0);
}

TEST_F(PgpEngineTest, OwnFingerprintCreatesTheIdentityOrReportsTheAccountError) {
  auto fingerprint = pgp_own_fingerprint(*key_store_, resolver(), kAccount);
  ASSERT_TRUE(fingerprint && *fingerprint);
  EXPECT_EQ(fingerprint->value().size(), 40u);
  EXPECT_EQ(*pgp_own_fingerprint(*key_store_, resolver(), kAccount), *fingerprint);

  EXPECT_EQ(pgp_own_fingerprint(*key_store_, resolver(), "5e1f0000-0000-4000-8000-00000000dead").error().message,
            "This account no longer exists.");
  accounts_[kOther].email_address = "broken";
  EXPECT_EQ(pgp_own_fingerprint(*key_store_, resolver(), kOther).error().diagnostic, "pgp.invalid_mailbox_address");
  EXPECT_EQ(file_store().audit.size(), 1u);
}

// Each export's keyring logs to a descriptor of its own, closed with it: the
// descriptors the process opened between two exports all stay open.
TEST(SecretExport, ClosesOnlyItsOwnLogDescriptor) {
  openpgp::AccountPgpEngine scratch;
  ASSERT_TRUE(openpgp::generate_account_key(scratch, new_mailbox_address(std::nullopt, "ann", "example.org")));
  ASSERT_TRUE(export_secret_key_block(*scratch.identity, "pass phrase"));
  std::vector<int> mine;
  for (int i = 0; i < 8; ++i) mine.push_back(::open("/dev/null", O_RDWR | O_CLOEXEC));
  ASSERT_TRUE(export_secret_key_block(*scratch.identity, "pass phrase"));
  for (const int fd : mine) {
    EXPECT_NE(::fcntl(fd, F_GETFD), -1) << "an export closed descriptor " << fd;
    ::close(fd);
  }
}

TEST(KeyChangeText, Layout) {
  const openpgp::KeyRecord old_record{"AB12", openpgp::KeySource::Autocrypt, openpgp::PeerTrust::Blocked, 5};
  const openpgp::KeyRecord new_record{"CD34", openpgp::KeySource::Wkd, openpgp::PeerTrust::UnverifiedKey, 9};
  EXPECT_EQ(key_change_text(openpgp::KeyUnchanged{}), "Unchanged");
  EXPECT_EQ(
      key_change_text(openpgp::KeyFirstSeen{new_record}),
      "FirstKey { offered: KeyRecord { fingerprint: \"CD34\", source: Wkd, trust: UnverifiedKey, first_seen: 9 } }");
  EXPECT_EQ(key_change_text(openpgp::KeyChanged{old_record, new_record, true, true, openpgp::KeySource::Wkd}),
            "Changed { old: KeyRecord { fingerprint: \"AB12\", source: Autocrypt, trust: Blocked, first_seen: 5 }, "
            "new: KeyRecord { fingerprint: \"CD34\", source: Wkd, trust: UnverifiedKey, first_seen: 9 }, "
            "blocks_automatic_encryption: true, requires_user_decision: true, discovery_source: Wkd }");
}

// gpg as the outside peer: the public block imports, the stored secret block
// opens with the stored passphrase (and not with another).
TEST_F(PgpEngineTest, GpgImportsThePublicKeyAndOpensTheSecretKeyWithThePassphrase) {
  auto loaded = ensure_pgp_engine(*key_store_, accounts_[kAccount]);
  ASSERT_TRUE(loaded);
  const std::string fingerprint = loaded->engine.identity->fingerprint();
  const std::string passphrase = *fake_.backend->get(pgp_keychain_account(kAccount));
  auto public_block = openpgp::serialize_certificate(*loaded->engine.identity, false, true);
  ASSERT_TRUE(public_block);
  const auto home = temp_.path() / "gnupg";
  std::filesystem::create_directory(home);
  std::filesystem::permissions(home, std::filesystem::perms::owner_all);
  testing::write_text_file(temp_.path() / "public.asc", std::string(public_block->begin(), public_block->end()));
  testing::write_text_file(temp_.path() / "secret.asc", record(file_store()).encrypted_secret_key);
  testing::write_text_file(temp_.path() / "pass", passphrase);
  testing::write_text_file(temp_.path() / "wrong", "wrong passphrase");

  const std::string gpg = "GNUPGHOME='" + home.string() + "' gpg --batch --quiet --no-tty ";
  const auto run = [](const std::string& command) {
    const int status = std::system((command + " >/dev/null 2>&1").c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  EXPECT_EQ(run(gpg + "--import '" + (temp_.path() / "public.asc").string() + "'"), 0);
  EXPECT_EQ(run(gpg + "--with-colons --list-keys " + fingerprint), 0);
  EXPECT_EQ(run(gpg + "--import '" + (temp_.path() / "secret.asc").string() + "'"), 0);
  const std::string sign = gpg + "--pinentry-mode loopback --yes -u " + fingerprint + " --passphrase-file '";
  const std::string message = (temp_.path() / "public.asc").string();
  // The signature goes to a file of the test: gpg running as root replaces an
  // output path such as /dev/null with a regular file.
  const std::string signature = (temp_.path() / "public.asc.sig").string();
  EXPECT_NE(
      run(sign + (temp_.path() / "wrong").string() + "' --output '" + signature + "' --detach-sign '" + message + "'"),
      0);
  EXPECT_EQ(
      run(sign + (temp_.path() / "pass").string() + "' --output '" + signature + "' --detach-sign '" + message + "'"),
      0);
  (void)run("GNUPGHOME='" + home.string() + "' gpgconf --kill all");
}

}  // namespace
}  // namespace larkspine::mail::desktop
