/*
 * Wraps a vault key under a key stretched from a PIN or recovery code, and unwraps it again.
 * Creation draws a salt, runs derive_kek, seals the vault key and stores the salt and parameters
 * in the envelope, so that unwrapping can repeat the derivation. Both directions build their
 * associated data with envelope_aad, which ties an envelope to one vault and kind. Errors from
 * derivation or sealing pass to the caller unchanged.
 */
#include "larkspine/crypto/key_envelope.hpp"

#include <argon2.h>

#include <array>
#include <cstdio>
#include <ctime>
#include <limits>

#include "envelope_kinds.hpp"
#include "larkspine/crypto/aad.hpp"
#include "sodium_init.hpp"

namespace larkspine::crypto {
namespace {

// These words are part of the authenticated bytes; with either one changed, existing envelopes no
// longer open.
constexpr std::string_view kVaultKeyWord = "vault";
constexpr std::string_view kEnvelopeKeyWord = "envelope";
static_assert(kVaultKeyWord.size() == 5 && kEnvelopeKeyWord.size() == 8);

constexpr std::uint32_t kMinMemoryKib = 8192;
constexpr std::uint32_t kMaxMemoryKib = 1048576;
constexpr std::uint32_t kMaxCost = 16;
constexpr std::size_t kMinSaltBytes = 16;
constexpr std::size_t kNewSaltBytes = 32;

// Runs before Argon2 allocates anything. Unwrapping takes its parameters from the envelope, so the
// upper limits also bound the memory and time that a stored record can demand: at most 1 GiB, 16
// passes and 16 lanes.
CryptoResult<void> check_kdf_params(const KdfParams& params, std::size_t salt_size) {
  if (params.algorithm != "argon2id") {
    return std::unexpected(CryptoError::invalid_parameter("unsupported KDF: " + params.algorithm));
  }
  if (params.m_cost_kib < kMinMemoryKib) {
    return std::unexpected(CryptoError::invalid_parameter("argon2 memory cost below safe floor (8 MiB)"));
  }
  if (params.t_cost < 1 || params.parallelism < 1) {
    return std::unexpected(CryptoError::invalid_parameter("argon2 cost below floor"));
  }
  if (params.m_cost_kib > kMaxMemoryKib) {
    return std::unexpected(CryptoError::invalid_parameter("argon2 memory cost above safe ceiling (1 GiB)"));
  }
  if (params.t_cost > kMaxCost || params.parallelism > kMaxCost) {
    return std::unexpected(CryptoError::invalid_parameter("argon2 cost above safe ceiling"));
  }
  if (salt_size < kMinSaltBytes) return std::unexpected(CryptoError::invalid_parameter("salt too short"));
  return {};
}

}  // namespace

KdfParams app_lock_kdf_params() {
  // 131072 KiB is 128 MiB. Each envelope keeps its own parameters, so new values here leave
  // existing envelopes readable.
  return KdfParams{.algorithm = "argon2id", .version = 1, .m_cost_kib = 131072, .t_cost = 3, .parallelism = 4};
}

// The enumerator's value is the index into the name table, so the enum and the table must keep the
// same order; envelope_kind_from_name relies on this in reverse.
std::string_view envelope_kind_name(EnvelopeKind kind) { return kEnvelopeKindNames[static_cast<std::size_t>(kind)]; }

std::optional<EnvelopeKind> envelope_kind_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kEnvelopeKindNames.size(); ++i) {
    if (kEnvelopeKindNames[i] == name) return static_cast<EnvelopeKind>(i);
  }
  return std::nullopt;
}

CryptoResult<SecretKey> derive_kek(std::span<const std::uint8_t> secret, std::span<const std::uint8_t> salt,
                                   const KdfParams& params) {
  if (auto checked = check_kdf_params(params, salt.size()); !checked) return std::unexpected(checked.error());
  // Argon2 takes 32-bit lengths; without this check the casts below would cut a longer input and
  // derive a key from only part of the stated length.
  if (secret.size() > std::numeric_limits<std::uint32_t>::max() ||
      salt.size() > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(CryptoError::invalid_parameter("argon2 input too long"));
  }
  SecretKey kek;
  argon2_context context{};
  context.out = kek.writable().data();
  context.outlen = static_cast<std::uint32_t>(kKeyBytes);
  // With flags 0 Argon2 only reads the password and salt.
  context.pwd = const_cast<std::uint8_t*>(secret.data());
  context.pwdlen = static_cast<std::uint32_t>(secret.size());
  context.salt = const_cast<std::uint8_t*>(salt.data());
  context.saltlen = static_cast<std::uint32_t>(salt.size());
  context.t_cost = params.t_cost;
  context.m_cost = params.m_cost_kib;
  context.lanes = params.parallelism;
  // One thread per lane: the output does not depend on it, the time drops to about a quarter.
  context.threads = params.parallelism;
  // The version is an input to the hash, so another value would derive different keys and existing
  // envelopes would fail to open.
  context.version = ARGON2_VERSION_13;
  context.flags = ARGON2_DEFAULT_FLAGS;
  if (argon2_ctx(&context, Argon2_id) != ARGON2_OK) return std::unexpected(CryptoError::key_derivation());
  return kek;
}

std::vector<std::uint8_t> envelope_aad(std::string_view vault_id, EnvelopeKind kind) {
  return encode_aad({{kVaultKeyWord, vault_id}, {kEnvelopeKeyWord, envelope_kind_name(kind)}});
}

// The kind is checked first, before the costly derivation. The secret itself is not stored; only
// the salt, the parameters and the sealed key go into the envelope.
CryptoResult<KeyEnvelope> create_key_envelope(std::string_view vault_id, EnvelopeKind kind, KeyView vault_key,
                                              std::span<const std::uint8_t> secret, const KdfParams& params) {
  if (kind != EnvelopeKind::Passphrase && kind != EnvelopeKind::OsCredential && kind != EnvelopeKind::Recovery) {
    return std::unexpected(
        CryptoError::invalid_parameter("envelope kind not creatable: " + std::string(envelope_kind_name(kind))));
  }
  std::vector<std::uint8_t> salt(kNewSaltBytes);
  // A fresh salt makes two envelopes with the same secret use different wrapping keys.
  fill_random(salt);
  auto kek = derive_kek(secret, salt, params);
  if (!kek) return std::unexpected(kek.error());
  auto sealed = seal_blob(kek->view(), envelope_aad(vault_id, kind), vault_key);
  if (!sealed) return std::unexpected(sealed.error());
  KeyEnvelope envelope;
  envelope.id = mail::new_uuid_v4();
  envelope.envelope_type = kind;
  envelope.version = 1;
  envelope.kdf = params;
  // The salt may be moved only now, after derive_kek has read it.
  envelope.salt = std::move(salt);
  envelope.sealed = std::move(*sealed);
  envelope.created_at = format_created_at(std::chrono::system_clock::now());
  return envelope;
}

CryptoResult<SecretKey> unwrap_master_key(const KeyEnvelope& envelope, std::string_view vault_id,
                                          std::span<const std::uint8_t> secret) {
  // The parameters are optional in the record, but without them the wrapping key cannot be derived
  // again.
  if (!envelope.kdf) return std::unexpected(CryptoError::invalid_format("envelope missing KDF params"));
  auto kek = derive_kek(secret, envelope.salt, *envelope.kdf);
  if (!kek) return std::unexpected(kek.error());
  // A wrong secret is noticed here, not in derive_kek, which yields some key for any secret. A
  // different vault id or a changed envelope_type fails in the same way, since both are
  // authenticated.
  auto plaintext = open_blob(kek->view(), envelope_aad(vault_id, envelope.envelope_type), envelope.sealed);
  if (!plaintext) return std::unexpected(plaintext.error());
  // Must precede the KeyView below, whose fixed extent of 32 requires exactly that many bytes.
  if (plaintext->size() != kKeyBytes) return std::unexpected(CryptoError::invalid_format("master key length"));
  return SecretKey(KeyView(plaintext->data(), kKeyBytes));
}

// Unlike memcmp, sodium_memcmp takes the same time wherever the first difference lies.
bool ct_eq_32(KeyView a, KeyView b) noexcept { return sodium_memcmp(a.data(), b.data(), kKeyBytes) == 0; }

std::string format_created_at(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  // Rounds down, not toward zero, so the fraction is never negative even before 1970: half a
  // second before the epoch gives 1969-12-31T23:59:59.5Z.
  const auto whole = floor<seconds>(time);
  const auto nanos = duration_cast<nanoseconds>(time - whole).count();
  const std::time_t seconds_since_epoch = system_clock::to_time_t(time_point_cast<system_clock::duration>(whole));
  std::tm utc{};
  // Fills the local struct in UTC, without the shared buffer that gmtime uses.
  gmtime_r(&seconds_since_epoch, &utc);
  char text[64];
  int length = std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d", utc.tm_year + 1900, utc.tm_mon + 1,
                             utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
  std::string out(text, static_cast<std::size_t>(length));
  // A nonzero count also guarantees that the trimming loop meets a digit other than 0 and stops.
  if (nanos != 0) {
    char fraction[16];
    // Leading zeros hold the decimal place: 1000 ns becomes "000001000", then "000001" once
    // trimmed.
    std::snprintf(fraction, sizeof fraction, "%09lld", static_cast<long long>(nanos));
    std::string digits(fraction);
    while (digits.back() == '0') digits.pop_back();
    out += '.';
    out += digits;
  }
  out += 'Z';
  return out;
}

}  // namespace larkspine::crypto
