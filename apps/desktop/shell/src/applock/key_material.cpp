#include "key_material.hpp"

#include <larkspine/crypto/hkdf.hpp>

#include <string_view>

namespace larkspine::mail::desktop {

crypto::SecretKey key_material_key(crypto::KeyView vault_key) {
  // TODO(custody): use the key-material domain label of larkspine-mail-crypto once it lands.
  static constexpr std::string_view kLabel = "larkspine/v1/domain/key-material";
  const std::span<const std::uint8_t> info(reinterpret_cast<const std::uint8_t*>(kLabel.data()), kLabel.size());
  return crypto::hkdf_sha256_key(vault_key, info);
}

}  // namespace larkspine::mail::desktop
