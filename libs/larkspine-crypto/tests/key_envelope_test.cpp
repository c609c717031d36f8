/*
 * Tests key derivation, the creation and opening of key envelopes, their JSON form and the small
 * helpers around them. The KeyEnvelopeTest fixture creates a real passphrase envelope for each
 * test, which the tests then open, alter or send through JSON. Tests outside the fixture call
 * derive_kek or the helpers directly, or build an envelope by hand where create_key_envelope would
 * not produce the case. Refusals are mostly checked down to the exact error, so texts and the
 * order of checks are part of what is fixed here.
 */
#include "larkspine/crypto/key_envelope.hpp"

#include <argon2.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "larkspine/crypto/aad.hpp"
#include "larkspine/mail/core/json.hpp"
#include "test_util.hpp"

namespace larkspine::crypto {
namespace {

using testing::bytes_of;
using testing::to_hex;

// The smallest accepted cost keeps each derivation in the low milliseconds.
KdfParams small_params() {
  // 8192 KiB is the floor, since RangeChecksInOrder expects 8191 to be refused. Two lanes make
  // derive_kek use more than one thread.
  return KdfParams{.algorithm = "argon2id", .version = 1, .m_cost_kib = 8192, .t_cost = 1, .parallelism = 2};
}

// 16 bytes is the shortest salt accepted; 15 is refused in RangeChecksInOrder.
const std::vector<std::uint8_t> kSalt16(16, 0x5a);

// Several cases break more than one rule, and the expected text shows which check wins. The first
// has a bad algorithm, low costs and no salt, yet must report the algorithm; 8191 with a t_cost of
// 0 must report memory. The salt is judged last, so it is reported only when the parameters are in
// range.
TEST(DeriveKek, RangeChecksInOrder) {
  struct Case {
    KdfParams params;
    std::size_t salt_bytes;
    const char* text;
  };
  const auto with = [](std::string algorithm, std::uint32_t m, std::uint32_t t, std::uint32_t p) {
    return KdfParams{.algorithm = std::move(algorithm), .version = 1, .m_cost_kib = m, .t_cost = t, .parallelism = p};
  };
  const std::vector<Case> cases = {
      {with("Argon2id", 8191, 0, 0), 0, "invalid parameter: unsupported KDF: Argon2id"},
      {with("argon2i", 8192, 1, 1), 16, "invalid parameter: unsupported KDF: argon2i"},
      {with("argon2id", 8191, 0, 1), 0, "invalid parameter: argon2 memory cost below safe floor (8 MiB)"},
      {with("argon2id", 8192, 0, 17), 0, "invalid parameter: argon2 cost below floor"},
      {with("argon2id", 8192, 1, 0), 16, "invalid parameter: argon2 cost below floor"},
      {with("argon2id", 1048577, 17, 1), 0, "invalid parameter: argon2 memory cost above safe ceiling (1 GiB)"},
      {with("argon2id", 1048576, 17, 1), 0, "invalid parameter: argon2 cost above safe ceiling"},
      {with("argon2id", 8192, 1, 17), 16, "invalid parameter: argon2 cost above safe ceiling"},
      {with("argon2id", 8192, 1, 1), 15, "invalid parameter: salt too short"},
  };
  for (const auto& c : cases) {
    // Only the length of the salt matters here, as each case has to fail before a key is derived.
    const std::vector<std::uint8_t> salt(c.salt_bytes, 1);
    auto kek = derive_kek(bytes_of("1234"), salt, c.params);
    ASSERT_FALSE(kek) << c.text;
    EXPECT_EQ(format_crypto_error(kek.error()), c.text);
  }
}

// The counterpart to the refusals above: each cost and the salt length sit exactly on their floor
// and must be accepted.
TEST(DeriveKek, SmallestAcceptedParamsWork) {
  const KdfParams params{.algorithm = "argon2id", .version = 1, .m_cost_kib = 8192, .t_cost = 1, .parallelism = 1};
  EXPECT_TRUE(derive_kek(bytes_of("1234"), kSalt16, params));
}

TEST(DeriveKek, ThreadedDerivationMatchesOneThreadReference) {
  // derive_kek runs one thread per lane; the reference runs a single thread.
  const KdfParams params = small_params();
  auto kek = derive_kek(bytes_of("correct horse"), kSalt16, params);
  ASSERT_TRUE(kek);
  std::array<std::uint8_t, 32> reference{};
  // Copied because argon2_context takes non-const pointers for the password and the salt.
  std::string password = "correct horse";
  std::vector<std::uint8_t> salt = kSalt16;
  // Zeroed so that the optional secret, associated data, allocator callbacks and flags are all
  // unset.
  argon2_context context{};
  context.out = reference.data();
  context.outlen = static_cast<std::uint32_t>(reference.size());
  context.pwd = reinterpret_cast<std::uint8_t*>(password.data());
  context.pwdlen = static_cast<std::uint32_t>(password.size());
  context.salt = salt.data();
  context.saltlen = static_cast<std::uint32_t>(salt.size());
  context.t_cost = params.t_cost;
  context.m_cost = params.m_cost_kib;
  // Lanes are an input to the Argon2 result, while threads only decide how the work is spread.
  // Lanes therefore have to match derive_kek, and threads may differ.
  context.lanes = params.parallelism;
  context.threads = 1;
  // This is the version of Argon2 itself, not the version field of KdfParams, which is 1 here.
  context.version = ARGON2_VERSION_13;
  ASSERT_EQ(argon2_ctx(&context, Argon2_id), ARGON2_OK);
  EXPECT_EQ(to_hex(kek->view()), to_hex(reference));
  // One changed letter in the secret has to give a different key, which rules out a result that
  // ignores the password.
  auto other_secret = derive_kek(bytes_of("correct horsf"), kSalt16, params);
  ASSERT_TRUE(other_secret);
  EXPECT_NE(to_hex(other_secret->view()), to_hex(kek->view()));
}

class KeyEnvelopeTest : public ::testing::Test {
 protected:
  // Runs a full derivation before each test. A failed ASSERT here keeps the test body from running
  // on an empty envelope.
  void SetUp() override {
    auto created =
        create_key_envelope("vault-A", EnvelopeKind::Passphrase, vault_key_.view(), bytes_of("2580"), small_params());
    ASSERT_TRUE(created) << format_crypto_error(created.error());
    envelope_ = std::move(*created);
  }

  // Filled when the fixture is constructed, so it is ready by the time SetUp wraps it.
  SecretKey vault_key_ = SecretKey::random();
  KeyEnvelope envelope_;
};

TEST_F(KeyEnvelopeTest, CreatedFields) {
  EXPECT_EQ(envelope_.envelope_type, EnvelopeKind::Passphrase);
  EXPECT_EQ(envelope_.version, 1u);
  EXPECT_EQ(envelope_.kdf, small_params());
  EXPECT_EQ(envelope_.salt.size(), 32u);
  // The 32-byte vault key plus the 16-byte tag gives 48.
  EXPECT_EQ(envelope_.sealed.ct.size(), 32u + kTagBytes);
  const std::string id = envelope_.id.to_string();
  // In the text form of a UUID, index 14 comes after 8 digits, a dash, 4 digits and a dash, and
  // holds the version digit; 4 means random.
  EXPECT_EQ(id[14], '4');
  // The fraction is optional but may not end in a zero: 06.5Z matches, 06.500Z does not.
  EXPECT_THAT(envelope_.created_at,
              ::testing::MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(\\.[0-9]*[1-9])?Z"));
}

// The vault name and the kind are bound through the aad, so changing either one makes decryption
// fail just as a wrong secret does. All three refusals must be the same error, so that it does not
// tell which input was wrong.
TEST_F(KeyEnvelopeTest, BoundToVaultKindAndSecret) {
  auto opened = unwrap_master_key(envelope_, "vault-A", bytes_of("2580"));
  ASSERT_TRUE(opened);
  EXPECT_TRUE(ct_eq_32(opened->view(), vault_key_.view()));

  // Only the label changes; the sealed bytes still belong to the Passphrase kind.
  KeyEnvelope relabelled = envelope_;
  relabelled.envelope_type = EnvelopeKind::Recovery;
  // Filled with emplace_back so that each result is moved in; a braced list would have to copy the
  // keys.
  const std::vector<std::pair<const char*, CryptoResult<SecretKey>>> refused = [&] {
    std::vector<std::pair<const char*, CryptoResult<SecretKey>>> out;
    out.emplace_back("other vault", unwrap_master_key(envelope_, "vault-B", bytes_of("2580")));
    out.emplace_back("relabelled kind", unwrap_master_key(relabelled, "vault-A", bytes_of("2580")));
    out.emplace_back("wrong secret", unwrap_master_key(envelope_, "vault-A", bytes_of("2581")));
    return out;
  }();
  for (const auto& [name, result] : refused) {
    ASSERT_FALSE(result) << name;
    EXPECT_EQ(result.error(), CryptoError::decryption()) << name;
  }
}

TEST_F(KeyEnvelopeTest, JsonRoundTripThroughPrettyText) {
  const auto value = key_envelope_to_json_value(envelope_);
  std::vector<std::string> keys;
  for (const auto& item : value.items()) keys.push_back(item.key());
  // ElementsAre also checks the order, so this fixes the sequence in which the fields are written.
  EXPECT_THAT(keys, ::testing::ElementsAre("id", "envelope_type", "version", "kdf", "salt", "sealed", "created_at"));
  EXPECT_EQ(value["envelope_type"], "passphrase");
  // Comparing the exact text fixes the names, the key order and that the costs are written as
  // numbers.
  EXPECT_EQ(mail::json::write_compact(value["kdf"]).value(),
            R"({"algorithm":"argon2id","version":1,"m_cost_kib":8192,"t_cost":1,"parallelism":2})");

  // The indented form is used so that the whitespace has to survive strict parsing.
  auto text = mail::json::write_pretty(value);
  ASSERT_TRUE(text);
  auto parsed = mail::json::parse_strict(*text);
  ASSERT_TRUE(parsed);
  auto read = key_envelope_from_json_value(*parsed);
  ASSERT_TRUE(read) << format_crypto_error(read.error());
  EXPECT_EQ(*read, envelope_);
  // Beyond field equality, the envelope that was read back must still open with its secret.
  EXPECT_TRUE(unwrap_master_key(*read, "vault-A", bytes_of("2580")));
}

TEST_F(KeyEnvelopeTest, MissingOrNullKdfRefusedBeforeDerivation) {
  auto value = key_envelope_to_json_value(envelope_);
  value["salt"] = "";  // derivation would refuse this salt; the KDF check must come first
  // Both copies are taken after the salt was replaced, so each carries the unusable salt as well
  // as its own change.
  auto null_kdf = value;
  null_kdf["kdf"] = nullptr;
  auto no_kdf = value;
  no_kdf.erase("kdf");
  for (const auto& json : {null_kdf, no_kdf}) {
    auto read = key_envelope_from_json_value(json);
    ASSERT_TRUE(read) << format_crypto_error(read.error());
    EXPECT_FALSE(read->kdf);
    auto opened = unwrap_master_key(*read, "vault-A", bytes_of("2580"));
    ASSERT_FALSE(opened);
    // Compares the whole error, so a refusal for any other reason, such as the salt, would fail
    // the test.
    EXPECT_EQ(opened.error(), CryptoError::invalid_format("envelope missing KDF params"));
  }
}

// Each case makes one change to a valid value, so the refusal can come only from that change. The
// last one is no object at all.
TEST_F(KeyEnvelopeTest, JsonRefusals) {
  const auto base = key_envelope_to_json_value(envelope_);
  auto no_salt = base;
  no_salt.erase("salt");
  auto bad_kind = base;
  // Wire names are case-sensitive: only the lower-case form is accepted.
  bad_kind["envelope_type"] = "Passphrase";
  auto bad_version = base;
  // The version is read as an unsigned 32-bit number, so a negative one must be refused and not
  // wrapped.
  bad_version["version"] = -1;
  auto bad_sealed = base;
  // The fault lies one level down; its text has to come through the prefixes that the blob and
  // envelope readers add.
  bad_sealed["sealed"].erase("ct");
  for (const auto& [json, fragment] :
       std::vector<std::pair<mail::json::Json, std::string>>{{no_salt, "missing field `salt`"},
                                                             {bad_kind, "envelope_type"},
                                                             {bad_version, "version"},
                                                             {bad_sealed, "missing field `ct`"},
                                                             {mail::json::Json("x"), "expected struct KeyEnvelope"}}) {
    auto read = key_envelope_from_json_value(json);
    ASSERT_FALSE(read) << fragment;
    EXPECT_EQ(read.error().kind, CryptoErrorKind::InvalidFormat);
    EXPECT_THAT(read.error().detail, ::testing::HasSubstr(fragment));
  }
  // The other wire names read back.
  auto device = base;
  // A kind may also be written as an object with the name as its single key and null as the value;
  // this has to read like the plain string.
  device["envelope_type"] = mail::json::Json{{"device", nullptr}};
  auto read = key_envelope_from_json_value(device);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->envelope_type, EnvelopeKind::Device);
}

// The sealed data is made with the right key and aad, so decryption succeeds and only the length
// check can refuse it. 31 and 33 lie on either side of the valid 32.
TEST(KeyEnvelope, PlaintextMustBe32Bytes) {
  const KdfParams params = small_params();
  for (std::size_t length : {31u, 33u}) {
    KeyEnvelope envelope;
    envelope.kdf = params;
    envelope.salt = kSalt16;
    auto kek = derive_kek(bytes_of("2580"), envelope.salt, params);
    ASSERT_TRUE(kek);
    const std::vector<std::uint8_t> wrong_size(length, 3);
    // envelope_type is not set above, so its default has to be Passphrase for this aad to match on
    // opening.
    envelope.sealed = *seal_blob(kek->view(), envelope_aad("v", EnvelopeKind::Passphrase), wrong_size);
    auto opened = unwrap_master_key(envelope, "v", bytes_of("2580"));
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), CryptoError::invalid_format("master key length")) << length;
  }
}

// Both kinds have wire names and the JSON reader accepts them, but an envelope of these kinds
// cannot be created from a secret.
TEST(KeyEnvelope, OnlyCreatableKinds) {
  const SecretKey key = SecretKey::random();
  for (EnvelopeKind kind : {EnvelopeKind::Device, EnvelopeKind::Emergency}) {
    auto created = create_key_envelope("v", kind, key.view(), bytes_of("1"), small_params());
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error().kind, CryptoErrorKind::InvalidParameter);
  }
}

TEST(KeyEnvelope, CreatedAtForms) {
  using namespace std::chrono;
  // 7 March, 04:05:06: every part below the year has one digit, so missing zero padding would
  // show.
  const sys_seconds whole = sys_days{year{2026} / 3 / 7} + hours{4} + minutes{5} + seconds{6};
  // The fraction is as long as needed: none for whole seconds, 500 ms gives .5, 1 microsecond
  // gives .000001, and nine digits appear only when the nanoseconds call for them. The last case
  // needs a system_clock that counts nanoseconds.
  const std::vector<std::pair<system_clock::time_point, const char*>> cases = {
      {whole, "2026-03-07T04:05:06Z"},
      {whole + milliseconds{500}, "2026-03-07T04:05:06.5Z"},
      {whole + microseconds{1}, "2026-03-07T04:05:06.000001Z"},
      {whole + nanoseconds{123456789}, "2026-03-07T04:05:06.123456789Z"},
  };
  for (const auto& [time, text] : cases) EXPECT_EQ(format_created_at(time), text);
}

TEST(CtEq32, EqualAndLastByteDiffers) {
  std::array<std::uint8_t, 32> a{};
  a.fill(0xab);
  std::array<std::uint8_t, 32> b = a;
  EXPECT_TRUE(ct_eq_32(a, b));
  // Flips one bit of the last byte, 0xab to 0xaa, so a comparison that stopped before index 31
  // would fail the next check.
  b[31] ^= 1;
  EXPECT_FALSE(ct_eq_32(a, b));
}

// Checks each name in both directions, so the two functions cannot drift apart.
TEST(EnvelopeKind, WireNames) {
  for (auto [kind, name] :
       std::vector<std::pair<EnvelopeKind, std::string_view>>{{EnvelopeKind::Passphrase, "passphrase"},
                                                              {EnvelopeKind::OsCredential, "os_credential"},
                                                              {EnvelopeKind::Recovery, "recovery"},
                                                              {EnvelopeKind::Device, "device"},
                                                              {EnvelopeKind::Emergency, "emergency"}}) {
    EXPECT_EQ(envelope_kind_name(kind), name);
    EXPECT_EQ(envelope_kind_from_name(name), kind);
  }
  // Names are matched exactly; a capital letter gives no kind.
  EXPECT_FALSE(envelope_kind_from_name("Recovery"));
}

}  // namespace
}  // namespace larkspine::crypto
