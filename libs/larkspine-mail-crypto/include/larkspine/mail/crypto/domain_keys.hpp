#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "larkspine/crypto/error.hpp"
#include "larkspine/crypto/secret_bytes.hpp"

namespace larkspine::mail::crypto {

using ::larkspine::crypto::CryptoError;
using ::larkspine::crypto::CryptoResult;
using ::larkspine::crypto::KeyView;
using ::larkspine::crypto::SecretKey;

// The key-derivation domains. The values of the eight fingerprint-capable
// domains are their positions in the domain table; the database has none.
enum class KeyDomain : std::uint8_t {
  Database = 0,
  MessageContent = 1,
  Attachments = 2,
  Drafts = 3,
  Contacts = 4,
  KeyMaterial = 5,
  SearchIndex = 6,
  Audit = 7,
  Configuration = 8,
};

// Fixed ASCII label of a domain: a shared 17-byte prefix and the domain's name.
[[nodiscard]] std::string_view domain_label(KeyDomain domain);

// HKDF-SHA256 without salt: the key as input keying material, the label as info, 32 bytes.
[[nodiscard]] SecretKey derive_domain_key(KeyView key, std::string_view label);
[[nodiscard]] SecretKey derive_domain_key(KeyView key, KeyDomain domain);

// The fingerprint key of a domain other than Database (asserted).
[[nodiscard]] SecretKey derive_fingerprint_key(KeyView master_key, KeyDomain domain);

}  // namespace larkspine::mail::crypto
