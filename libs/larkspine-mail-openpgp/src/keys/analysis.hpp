#pragma once

// What the policy and key selection need to know of each key of one certificate,
// read from RNP at a reference time and judged under our policy.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <larkspine/mail/openpgp/certificate.hpp>

#include "rnp/ffi.hpp"

namespace larkspine::mail::openpgp::detail {

inline constexpr std::uint8_t kFlagCertify = 0x01;
inline constexpr std::uint8_t kFlagSign = 0x02;
inline constexpr std::uint8_t kFlagEncryptCommunications = 0x04;
inline constexpr std::uint8_t kFlagEncryptStorage = 0x08;

struct KeyInfo {
  std::string fingerprint;
  bool primary = false;
  std::uint32_t creation = 0;
  bool bound = false;  // a self-signature (binding) valid under the policy at the time
  bool alive = false;  // created and not expired at the time
  bool revoked = false;
  bool weak = false;  // refused by our floor on key sizes
  std::uint8_t flags = 0;
  bool has_secret = false;
  bool secret_locked = false;
};

struct CertificateInfo {
  std::string fingerprint;
  std::vector<KeyInfo> keys;  // primary first, then subkeys in certificate order
};

// Key handles of a certificate imported into `ffi`: primary first, then its subkeys.
std::vector<KeyHandle> certificate_keys(const Ffi& ffi, std::string_view primary_fingerprint);

std::optional<CertificateInfo> analyze_certificate(const Ffi& ffi, std::string_view primary_fingerprint,
                                                   ReferenceTime time, const OpenPgpPolicy& policy);

// Whether the key's algorithm and size pass our policy floor.
bool key_is_weak(rnp_key_handle_t key, const OpenPgpPolicy& policy);

// Loads one certificate into a fresh keyring judged at `time`.
std::optional<Ffi> load_certificate(const Certificate& cert, std::optional<ReferenceTime> time);

std::string upper_hex(std::string text);

}  // namespace larkspine::mail::openpgp::detail
