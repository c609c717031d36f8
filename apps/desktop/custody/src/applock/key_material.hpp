// The app lock's key-material domain key, derived afresh from the vault key
// at every use.
#pragma once

#include <larkspine/crypto/secret_bytes.hpp>

namespace larkspine::mail::desktop {

[[nodiscard]] ::larkspine::crypto::SecretKey key_material_key(::larkspine::crypto::KeyView vault_key);

}  // namespace larkspine::mail::desktop
