// App lock derivations, key-store commits and the per-command engine cost.
#include <larkspine/mail/desktop/applock.hpp>
#include <larkspine/mail/desktop/pgp_engine.hpp>
#include <larkspine/mail/desktop/pgp_store.hpp>
#include <larkspine/mail/openpgp/certificate.hpp>

#include "support/fake_keychain.hpp"
#include "support/temp_dir.hpp"

#include <benchmark/benchmark.h>

namespace larkspine::mail::desktop {
namespace {

using testing::FakeKeychain;
using testing::TempDir;

// Four Argon2id derivations at 128 MiB, 3 passes, 4 lanes, on the calling thread.
void BM_AppLockArm(benchmark::State& state) {
  // Each iteration gets its own directory and keychain, so every arm starts from a disarmed lock;
  // that setup and its teardown are timed too.
  for (auto _ : state) {
    TempDir temp;
    FakeKeychain fake;
    auto holder = *load_app_lock(temp.path(), fake.keychain);
    benchmark::DoNotOptimize(applock_arm(*holder, "123456", {}));
  }
}
// A fixed count replaces the library's own calibration: 3 arms at four derivations each make 12
// per run.
BENCHMARK(BM_AppLockArm)->Unit(benchmark::kMillisecond)->Iterations(3);

// Arming happens once, outside the timing. Each pass then locks before it unlocks, so no unlock
// meets a vault key still held from the pass before.
void BM_AppLockUnlock(benchmark::State& state) {
  TempDir temp;
  FakeKeychain fake;
  auto holder = *load_app_lock(temp.path(), fake.keychain);
  (void)applock_arm(*holder, "123456", {});
  for (auto _ : state) {
    applock_lock(*holder);
    benchmark::DoNotOptimize(applock_unlock(*holder, UnlockFactor::Pin, "123456"));
  }
}
BENCHMARK(BM_AppLockUnlock)->Unit(benchmark::kMillisecond)->Iterations(5);

std::string peer_public_key() {
  openpgp::AccountPgpEngine scratch;
  (void)openpgp::generate_account_key(scratch, new_mailbox_address(std::nullopt, "peer", "example.org"));
  auto armoured = *openpgp::serialize_certificate(*scratch.identity, false, true);
  return std::string(armoured.begin(), armoured.end());
}

// One commit (serialise, write, two fsyncs, rename) with 1,000 peers and 10,000 audit entries.
void BM_PgpStoreCommit(benchmark::State& state) {
  TempDir temp;
  PersistedPgpStore store;
  PersistedPgpAccount account{"5e1f0000-0000-4000-8000-0000000000a1", std::string(900, 'k'), {}};
  // One generated key serves all 1,000 peers, which keeps key generation out of the loop; the
  // records differ only in their address.
  const std::string key = peer_public_key();
  for (int i = 0; i < 1000; ++i) {
    // Adding 100000 keeps the number at six digits, from peer100000 to peer100999, so the
    // addresses are distinct and equally long.
    account.peers.push_back({"peer" + std::to_string(100000 + i) + "@example.org", key, PeerTrust::UnverifiedKey,
                             KeySource::Autocrypt, 1700000000, PreferEncrypt::Mutual});
  }
  store.accounts.push_back(account);
  for (std::uint64_t i = 1; i <= 10000; ++i) {
    store.audit.push_back({i, 1700000000, account.account_id, AuditAction::EngineStateSaved});
  }
  // There is no app lock behind this store, so applock() is null and only calls that do without it
  // may be made here.
  PgpKeyStore key_store(temp.path() / "pgp.json", nullptr, store);
  for (auto _ : state) {
    // The record is copied for each call, and each success adds an audit entry, so later
    // iterations write a slightly longer log than the first.
    benchmark::DoNotOptimize(append_pgp_audit(key_store, account.account_id, AuditAction::EngineStateSaved, account));
  }
}
BENCHMARK(BM_PgpStoreCommit)->Unit(benchmark::kMillisecond);

// ensure_pgp_engine + save_pgp_identity, paid by every OpenPGP command.
void BM_EnsureAndSave(benchmark::State& state) {
  TempDir temp;
  FakeKeychain fake;
  auto holder = *load_app_lock(temp.path(), fake.keychain);
  auto key_store = *load_pgp_store(temp.path(), holder);
  const PgpAccountView view{"5e1f0000-0000-4000-8000-0000000000a1", "Ann", "ann@example.org"};
  // The first use creates and stores the identity, so key generation stays untimed and the clone
  // below finds a record.
  auto loaded = *ensure_pgp_engine(*key_store, view);
  // Peers are added to a copy of the stored record because the append replaces the whole record; a
  // fresh one would lose the identity.
  PersistedPgpAccount record = *key_store->clone_pgp_account(view.id);
  const std::string key = peer_public_key();
  for (int i = 0; i < state.range(0); ++i) {
    record.peers.push_back({"peer" + std::to_string(100000 + i) + "@example.org", key, PeerTrust::UnverifiedKey,
                            KeySource::Autocrypt, 1700000000, PreferEncrypt::Mutual});
  }
  (void)append_pgp_audit(*key_store, view.id, AuditAction::EngineStateSaved, record);
  for (auto _ : state) {
    auto engine = ensure_pgp_engine(*key_store, view);
    // Saved without asking pgp_engine_changed, so the write is measured even though the engine
    // learned nothing.
    benchmark::DoNotOptimize(save_pgp_identity(*key_store, view.id, *engine, AuditAction::EngineStateSaved));
  }
}
// The argument is the peer count: 0 skips the fill loop and shows the fixed cost, 100 and 1000 how
// it grows.
BENCHMARK(BM_EnsureAndSave)->Arg(0)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace larkspine::mail::desktop
