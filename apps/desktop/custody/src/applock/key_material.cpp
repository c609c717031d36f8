/*
 * Derives a separate key from the vault key, so sealing never uses the vault key directly.
 */
#include "key_material.hpp"

#include <larkspine/mail/crypto/domain_keys.hpp>

namespace larkspine::mail::desktop {

::larkspine::crypto::SecretKey key_material_key(::larkspine::crypto::KeyView vault_key) {
  return mail::crypto::derive_domain_key(vault_key, mail::crypto::KeyDomain::KeyMaterial);
}

}  // namespace larkspine::mail::desktop
