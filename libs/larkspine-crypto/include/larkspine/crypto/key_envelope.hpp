#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "larkspine/crypto/error.hpp"
#include "larkspine/crypto/sealed_blob.hpp"
#include "larkspine/crypto/secret_bytes.hpp"
#include "larkspine/mail/core/uuid.hpp"

namespace larkspine::crypto {

struct KdfParams {
  std::string algorithm;
  std::uint32_t version = 1;
  std::uint32_t m_cost_kib = 0;
  std::uint32_t t_cost = 0;
  std::uint32_t parallelism = 0;

  bool operator==(const KdfParams&) const = default;
};

// What the app lock uses for new envelopes: Argon2id, 128 MiB, 3 passes, 4 lanes.
[[nodiscard]] KdfParams app_lock_kdf_params();

enum class EnvelopeKind {
  Passphrase,
  OsCredential,
  Recovery,
  Device,
  Emergency,
};

[[nodiscard]] std::string_view envelope_kind_name(EnvelopeKind kind);
[[nodiscard]] std::optional<EnvelopeKind> envelope_kind_from_name(std::string_view name);

// A 32-byte vault key sealed under a key derived from a PIN or recovery code.
struct KeyEnvelope {
  mail::Uuid id;
  EnvelopeKind envelope_type = EnvelopeKind::Passphrase;
  std::uint32_t version = 1;
  std::optional<KdfParams> kdf;
  std::vector<std::uint8_t> salt;
  SealedBlob sealed;
  std::string created_at;  // RFC 3339 UTC

  bool operator==(const KeyEnvelope&) const = default;
};

// Argon2id v0x13 with one thread per lane; parameters checked first.
[[nodiscard]] CryptoResult<SecretKey> derive_kek(std::span<const std::uint8_t> secret,
                                                 std::span<const std::uint8_t> salt, const KdfParams& params);

// Only Passphrase, OsCredential and Recovery envelopes are created.
[[nodiscard]] CryptoResult<KeyEnvelope> create_key_envelope(std::string_view vault_id, EnvelopeKind kind,
                                                            KeyView vault_key, std::span<const std::uint8_t> secret,
                                                            const KdfParams& params);

[[nodiscard]] CryptoResult<SecretKey> unwrap_master_key(const KeyEnvelope& envelope, std::string_view vault_id,
                                                        std::span<const std::uint8_t> secret);

// Binds an envelope to its vault and its kind.
[[nodiscard]] std::vector<std::uint8_t> envelope_aad(std::string_view vault_id, EnvelopeKind kind);

// Constant-time equality of two 32-byte values.
[[nodiscard]] bool ct_eq_32(KeyView a, KeyView b) noexcept;

// "YYYY-MM-DDTHH:MM:SS[.fraction]Z", the fraction only when not zero, trailing zeros removed.
[[nodiscard]] std::string format_created_at(std::chrono::system_clock::time_point time);

// JSON forms, members in declaration order; `kdf` null or missing reads as absent.
[[nodiscard]] nlohmann::ordered_json kdf_params_to_json_value(const KdfParams& params);
[[nodiscard]] CryptoResult<KdfParams> kdf_params_from_json_value(const nlohmann::ordered_json& value);
[[nodiscard]] nlohmann::ordered_json key_envelope_to_json_value(const KeyEnvelope& envelope);
[[nodiscard]] CryptoResult<KeyEnvelope> key_envelope_from_json_value(const nlohmann::ordered_json& value);

}  // namespace larkspine::crypto
