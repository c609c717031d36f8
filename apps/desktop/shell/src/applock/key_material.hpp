// The app lock's key-material domain key, derived afresh from the vault key
// at every use.
#pragma once

#include <larkspine/crypto/secret_bytes.hpp>

namespace larkspine::mail::desktop {

[[nodiscard]] crypto::SecretKey key_material_key(crypto::KeyView vault_key);

}  // namespace larkspine::mail::desktop
