/*
 * Wraps RNP handles in owning C++ types and recycles keyrings within a thread. Ffi::create takes
 * an idle keyring from the pool or builds one, and the Ffi destructor empties it and puts it back.
 * Input lends caller bytes to RNP, while SecureOutput collects what RNP writes through a callback
 * under a size limit. Import, dearmoring and export are built from these pieces, and an output
 * must be finished before its bytes are taken.
 */
#include "rnp/ffi.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <mutex>

namespace larkspine::mail::openpgp::detail {
namespace {

// RNP logs to the process's stderr FILE, which other threads write to at the
// same time, unless given a descriptor of its own. It takes that descriptor
// over and closes it with the keyring, so each keyring is given a fresh one:
// a shared one would be closed by the first keyring to go, and its number,
// reused by another part of the process, closed again by the next.
void give_own_log(rnp_ffi_t ffi) {
  const int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  // RNP owns the descriptor only once the call succeeds, so on failure it is closed here.
  if (fd >= 0 && rnp_ffi_set_log_fd(ffi, fd) != RNP_SUCCESS) ::close(fd);
}

// Returning false tells RNP that no password is available, so an operation needing one fails
// instead of prompting.
bool refuse_password(rnp_ffi_t, void*, rnp_key_handle_t, const char*, char*, size_t) { return false; }

constexpr std::string_view kArmorBegin = "-----BEGIN PGP ";

// Keyrings are emptied and kept per thread for reuse: creating one costs more than most
// single-certificate operations done with it.
struct KeyringPool {
  std::vector<rnp_ffi_t> idle;
  ~KeyringPool() {
    for (rnp_ffi_t ffi : idle) rnp_ffi_destroy(ffi);
  }
};
// One pool per thread, so no lock is needed. A keyring joins the pool of the thread that destroys
// its Ffi, and whatever is idle is destroyed when that thread ends.
thread_local KeyringPool pool;
constexpr std::size_t kMaxIdleKeyrings = 4;

}  // namespace

// Copies the text before freeing the buffer, so the caller must not use or free the pointer
// afterwards.
std::string take_string(char* buffer) {
  if (buffer == nullptr) return {};
  std::string text(buffer);
  rnp_buffer_destroy(buffer);
  return text;
}

KeyHandle& KeyHandle::operator=(KeyHandle&& other) noexcept {
  if (this != &other) {
    // The old handle is released before the new one is taken over. Without the self check, a
    // self-move would destroy the handle and then keep it.
    rnp_key_handle_destroy(handle_);
    handle_ = other.handle_;
    other.handle_ = nullptr;
  }
  return *this;
}

KeyHandle::~KeyHandle() { rnp_key_handle_destroy(handle_); }

std::optional<Input> Input::from_memory(std::span<const std::uint8_t> bytes) {
  static const std::uint8_t empty = 0;
  rnp_input_t input = nullptr;
  // An empty span may have a null data pointer, so RNP gets the address of a static byte with
  // length 0.
  const std::uint8_t* data = bytes.empty() ? &empty : bytes.data();
  if (rnp_input_from_memory(&input, data, bytes.size(), false) != RNP_SUCCESS) return std::nullopt;
  return Input(input);
}

SecureOutput::SecureOutput(std::size_t limit, std::size_t reserve) : limit_(limit) {
  bytes_.reserve(std::min(limit, reserve));
  // RNP keeps this as the callback context, so the object must stay at one address while the
  // output exists. Callers have to check ok() before using get().
  if (rnp_output_to_callback(&output_, &SecureOutput::write, nullptr, this) != RNP_SUCCESS) output_ = nullptr;
}

SecureOutput::~SecureOutput() { rnp_output_destroy(output_); }

bool SecureOutput::write(void* app_ctx, const void* buf, size_t len) {
  auto* self = static_cast<SecureOutput*>(app_ctx);
  // Compares with the room left, so the sum of size and len is never formed and cannot wrap. With
  // a limit of 10 and 8 bytes held, a write of 3 is refused and none of it is stored.
  if (len > self->limit_ - std::min(self->limit_, self->bytes_.size())) {
    self->overflowed_ = true;
    return false;
  }
  const auto* bytes = static_cast<const std::uint8_t*>(buf);
  self->bytes_.insert(self->bytes_.end(), bytes, bytes + len);
  return true;
}

std::optional<Ffi> Ffi::create(std::optional<ReferenceTime> time) {
  rnp_ffi_t ffi = nullptr;
  if (!pool.idle.empty()) {
    ffi = pool.idle.back();
    pool.idle.pop_back();
  } else {
    if (rnp_ffi_create(&ffi, RNP_KEYSTORE_GPG, RNP_KEYSTORE_GPG) != RNP_SUCCESS) return std::nullopt;
    give_own_log(ffi);
    rnp_ffi_set_pass_provider(ffi, refuse_password, nullptr);
  }
  Ffi owned(ffi);
  // A pooled keyring may still carry the reference time of its last user, so it is set back to the
  // system clock first. The log and password settings are made once, at creation, and stay with
  // it.
  rnp_set_timestamp(ffi, 0);
  if (time) {
    const auto seconds = time->time_since_epoch().count();
    // RNP reads 0 as "use the system clock"; the epoch itself is never a meaningful reference.
    rnp_set_timestamp(ffi, seconds > 0 ? static_cast<std::uint64_t>(seconds) : 1);
  }
  return owned;
}

Ffi::~Ffi() {
  if (ffi_ == nullptr) return;
  // An emptied keyring goes back to the pool; one that cannot be emptied is destroyed.
  if (pool.idle.size() < kMaxIdleKeyrings &&
      rnp_unload_keys(ffi_, RNP_KEY_UNLOAD_PUBLIC | RNP_KEY_UNLOAD_SECRET) == RNP_SUCCESS) {
    // Both counts start at 1, so the keyring is reused only if RNP really reported zero for each.
    // Otherwise keys from one operation could show up in the next.
    std::size_t pub = 1, sec = 1;
    if (rnp_get_public_key_count(ffi_, &pub) == RNP_SUCCESS && rnp_get_secret_key_count(ffi_, &sec) == RNP_SUCCESS &&
        pub == 0 && sec == 0) {
      pool.idle.push_back(ffi_);
      return;
    }
  }
  rnp_ffi_destroy(ffi_);
}

rnp_result_t Ffi::import_keys(std::span<const std::uint8_t> bytes, bool secret) {
  auto input = Input::from_memory(bytes);
  if (!input) return RNP_ERROR_OUT_OF_MEMORY;
  std::uint32_t flags = RNP_LOAD_SAVE_PUBLIC_KEYS;
  if (secret) flags |= RNP_LOAD_SAVE_SECRET_KEYS;
  char* results = nullptr;
  const rnp_result_t rc = rnp_import_keys(ffi_, input->get(), flags, &results);
  // The import report is not used, but RNP allocated it and it has to be freed.
  rnp_buffer_destroy(results);
  return rc;
}

KeyHandle Ffi::locate_fingerprint(std::string_view fingerprint) const {
  KeyHandle key;
  // RNP expects a terminated C string, which a string_view does not promise.
  const std::string text(fingerprint);
  if (rnp_locate_key(ffi_, "fingerprint", text.c_str(), key.out()) != RNP_SUCCESS) return KeyHandle();
  return key;
}

std::vector<std::string> Ffi::primary_fingerprints() const {
  std::vector<std::string> result;
  rnp_identifier_iterator_t it = nullptr;
  if (rnp_identifier_iterator_create(ffi_, &it, "fingerprint") != RNP_SUCCESS) return result;
  const char* id = nullptr;
  while (rnp_identifier_iterator_next(it, &id) == RNP_SUCCESS && id != nullptr) {
    // The iterator also yields subkey fingerprints, so each one is looked up and kept only if its
    // key is primary. The id belongs to the iterator and is copied into the result.
    KeyHandle key = locate_fingerprint(id);
    bool primary = false;
    if (key && rnp_key_is_primary(key.get(), &primary) == RNP_SUCCESS && primary) result.emplace_back(id);
  }
  rnp_identifier_iterator_destroy(it);
  return result;
}

bool looks_armored(std::span<const std::uint8_t> bytes) { return count_armor_blocks(bytes) > 0; }

std::size_t count_armor_blocks(std::span<const std::uint8_t> bytes) {
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  std::size_t count = 0;
  // Finds the marker anywhere in the bytes, so text ahead of the armor does not hide it. The
  // search resumes after each match.
  for (std::size_t at = text.find(kArmorBegin); at != std::string_view::npos;
       at = text.find(kArmorBegin, at + kArmorBegin.size())) {
    ++count;
  }
  return count;
}

std::optional<SecureBytes> dearmor_if_needed(std::span<const std::uint8_t> bytes) {
  if (!looks_armored(bytes)) return SecureBytes(bytes.begin(), bytes.end());
  auto input = Input::from_memory(bytes);
  if (!input) return std::nullopt;
  // Armor spends four characters on three bytes, so the input size is a sufficient limit for the
  // binary form.
  SecureOutput output(bytes.size());
  if (!output.ok()) return std::nullopt;
  if (rnp_dearmor(input->get(), output.get()) != RNP_SUCCESS) return std::nullopt;
  rnp_output_finish(output.get());
  return output.take();
}

std::optional<BinaryView> BinaryView::of(std::span<const std::uint8_t> bytes) {
  BinaryView view;
  if (!looks_armored(bytes)) {
    view.view_ = bytes;
    return view;
  }
  auto binary = dearmor_if_needed(bytes);
  if (!binary) return std::nullopt;
  view.owned_ = std::move(*binary);
  // The view must be set after the move, so that it points into the buffer this object owns.
  view.view_ = view.owned_;
  return view;
}

std::optional<SecureBytes> export_key(const KeyHandle& primary, bool include_secret, bool armored) {
  // Caps an export at 64 MiB; a larger one makes the write callback refuse, and the export returns
  // nullopt.
  SecureOutput output(1u << 26);
  if (!output.ok()) return std::nullopt;
  std::uint32_t flags = RNP_KEY_EXPORT_SUBKEYS | (include_secret ? RNP_KEY_EXPORT_SECRET : RNP_KEY_EXPORT_PUBLIC);
  if (armored) flags |= RNP_KEY_EXPORT_ARMORED;
  if (rnp_key_export(primary.get(), output.get(), flags) != RNP_SUCCESS) return std::nullopt;
  rnp_output_finish(output.get());
  return output.take();
}

}  // namespace larkspine::mail::openpgp::detail
