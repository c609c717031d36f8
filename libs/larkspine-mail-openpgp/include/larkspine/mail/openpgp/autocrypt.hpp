#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <larkspine/mail/core/address.hpp>
#include <larkspine/mail/core/error.hpp>
#include <larkspine/mail/openpgp/certificate.hpp>
#include <larkspine/mail/openpgp/contacts.hpp>

namespace larkspine::mail::openpgp {

struct AutocryptHeader {
  Certificate certificate;
  MailboxAddress address;
  std::string fingerprint;
  PreferEncrypt prefer_encrypt = PreferEncrypt::NoPreference;
  bool gossip = false;
};

inline constexpr std::size_t kMaxAutocryptHeaderBytes = 16384;
inline constexpr std::size_t kMaxAutocryptAttributes = 16;
inline constexpr std::size_t kMaxAutocryptKeydataBytes = 16384;
inline constexpr std::size_t kMaxAutocryptKeydataDecoded = 12288;

// At most one accepted header, none, or ImportRejected when two or more are acceptable.
[[nodiscard]] Result<std::optional<AutocryptHeader>> parse_autocrypt_header(std::span<const std::string> header_values,
                                                                            const MailboxAddress& from);

// Why one header value was discarded, or nothing when it was accepted (exposed for tests and logs).
[[nodiscard]] std::optional<std::string_view> autocrypt_discard_reason_ForTesting(std::string_view value,
                                                                                  const MailboxAddress& from);

}  // namespace larkspine::mail::openpgp
