// The identity's secret keys encrypted under the account passphrase with the
// library's standard secret-key protection, armoured as one private-key block.
#include <larkspine/crypto/secret_bytes.hpp>
#include <larkspine/mail/core/text.hpp>
#include <larkspine/mail/desktop/pgp_engine.hpp>

#include <rnp/rnp.h>
#include <rnp/rnp_err.h>

#include <fcntl.h>
#include <unistd.h>

#include <span>
#include <vector>

namespace larkspine::mail::desktop {
namespace {

MailError failure(MailErrorKind kind, std::string_view diagnostic) {
  return with_diagnostic(new_mail_error(kind), diagnostic);
}

// RNP logs to the process's stderr FILE, which other threads write to at the
// same time, unless given a descriptor of its own. It takes that descriptor
// over and closes it with the keyring, so each keyring is given a fresh one:
// a shared one would be closed by the first keyring to go, and its number,
// reused by another part of the process, closed again by the next.
void give_own_log(rnp_ffi_t ffi) {
  const int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (fd >= 0 && rnp_ffi_set_log_fd(ffi, fd) != RNP_SUCCESS) ::close(fd);
}

struct Ffi {
  rnp_ffi_t ffi = nullptr;
  ~Ffi() {
    if (ffi != nullptr) rnp_ffi_destroy(ffi);
  }
};
struct Key {
  rnp_key_handle_t handle = nullptr;
  ~Key() {
    if (handle != nullptr) rnp_key_handle_destroy(handle);
  }
};
struct Input {
  rnp_input_t input = nullptr;
  ~Input() {
    if (input != nullptr) rnp_input_destroy(input);
  }
};
struct Output {
  rnp_output_t output = nullptr;
  ~Output() {
    if (output != nullptr) rnp_output_destroy(output);
  }
};

}  // namespace

Result<std::string> export_secret_key_block(const openpgp::Certificate& identity, std::string_view passphrase) {
  const auto encryption_failed = [] { return failure(MailErrorKind::Internal, "secret key encryption failed"); };
  Ffi ffi;
  if (rnp_ffi_create(&ffi.ffi, RNP_KEYSTORE_GPG, RNP_KEYSTORE_GPG) != RNP_SUCCESS) {
    return std::unexpected(failure(MailErrorKind::Internal, "key re-wrap failed"));
  }
  give_own_log(ffi.ffi);
  Input input;
  const auto& packets = identity.packets();
  if (rnp_input_from_memory(&input.input, packets.data(), packets.size(), false) != RNP_SUCCESS ||
      rnp_load_keys(ffi.ffi, RNP_KEYSTORE_GPG, input.input, RNP_LOAD_SAVE_PUBLIC_KEYS | RNP_LOAD_SAVE_SECRET_KEYS) !=
          RNP_SUCCESS) {
    return std::unexpected(failure(MailErrorKind::Internal, "key re-wrap failed"));
  }
  Key primary;
  if (rnp_locate_key(ffi.ffi, "fingerprint", identity.fingerprint().c_str(), &primary.handle) != RNP_SUCCESS ||
      primary.handle == nullptr) {
    return std::unexpected(failure(MailErrorKind::Internal, "key re-wrap failed"));
  }

  // Primary key first, then the subkeys in certificate order.
  std::vector<rnp_key_handle_t> keys{primary.handle};
  std::vector<Key> subkeys;
  std::size_t subkey_count = 0;
  if (rnp_key_get_subkey_count(primary.handle, &subkey_count) != RNP_SUCCESS) {
    return std::unexpected(failure(MailErrorKind::Internal, "key re-wrap failed"));
  }
  subkeys.resize(subkey_count);
  for (std::size_t i = 0; i < subkey_count; ++i) {
    if (rnp_key_get_subkey_at(primary.handle, i, &subkeys[i].handle) != RNP_SUCCESS) {
      return std::unexpected(failure(MailErrorKind::Internal, "key re-wrap failed"));
    }
    keys.push_back(subkeys[i].handle);
  }

  // RNP takes a C string. Sized up front so that no unwiped copy is left
  // behind by a reallocation.
  std::string secret;
  secret.reserve(passphrase.size() + 1);
  secret.append(passphrase);
  secret.push_back('\0');
  bool any_secret = false;
  for (rnp_key_handle_t key : keys) {
    bool has_secret = false;
    if (rnp_key_have_secret(key, &has_secret) != RNP_SUCCESS) {
      ::larkspine::crypto::wipe(secret);
      return std::unexpected(encryption_failed());
    }
    if (!has_secret) continue;
    any_secret = true;
    bool is_protected = false;
    if (rnp_key_is_protected(key, &is_protected) != RNP_SUCCESS) {
      ::larkspine::crypto::wipe(secret);
      return std::unexpected(encryption_failed());
    }
    if (is_protected) {
      ::larkspine::crypto::wipe(secret);
      return std::unexpected(failure(MailErrorKind::PolicyViolation,
                                     "a secret key is locked under a different passphrase; unlock it before export"));
    }
    if (rnp_key_protect(key, secret.c_str(), nullptr, nullptr, nullptr, 0) != RNP_SUCCESS) {
      ::larkspine::crypto::wipe(secret);
      return std::unexpected(encryption_failed());
    }
  }
  ::larkspine::crypto::wipe(secret);
  if (!any_secret) {
    return std::unexpected(
        failure(MailErrorKind::PolicyViolation, "nothing to export: no secret key material present"));
  }

  Output output;
  if (rnp_output_to_memory(&output.output, 0) != RNP_SUCCESS ||
      rnp_key_export(primary.handle, output.output,
                     RNP_KEY_EXPORT_ARMORED | RNP_KEY_EXPORT_SECRET | RNP_KEY_EXPORT_SUBKEYS) != RNP_SUCCESS) {
    return std::unexpected(failure(MailErrorKind::Internal, "private key armor encoding failed"));
  }
  std::uint8_t* buffer = nullptr;
  std::size_t length = 0;
  if (rnp_output_memory_get_buf(output.output, &buffer, &length, false) != RNP_SUCCESS || buffer == nullptr) {
    return std::unexpected(failure(MailErrorKind::Internal, "private key armor encoding failed"));
  }
  std::string text(reinterpret_cast<const char*>(buffer), length);
  ::larkspine::crypto::wipe(std::span(buffer, length));
  if (!is_valid_utf8(text)) {
    return std::unexpected(failure(MailErrorKind::Internal, "armor output was not UTF-8"));
  }
  return text;
}

}  // namespace larkspine::mail::desktop
