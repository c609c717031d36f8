/*
 * Keeps secrets in owners that overwrite them before the memory is given up. SecretBytes has a
 * variable size and takes its memory from allocate_secret_memory; SecretKey keeps its fixed
 * kKeyBytes inside the object. A move leaves the source empty or zeroed, so the secret does not
 * stay behind in it. The hex functions at the end use both types for their intermediate results.
 */
#include "larkspine/crypto/secret_bytes.hpp"

#include <cstring>

#include "locked_memory.hpp"
#include "sodium_init.hpp"

namespace larkspine::crypto {

void wipe(std::span<std::uint8_t> bytes) noexcept {
  // sodium_memzero is not optimised away, as a plain memset on a buffer about to be freed could
  // be.
  if (!bytes.empty()) sodium_memzero(bytes.data(), bytes.size());
}

void wipe(std::string& text) noexcept {
  // Growing to the capacity never reallocates; it makes the whole buffer the
  // string's own to overwrite.
  text.resize(text.capacity());
  wipe(std::span(reinterpret_cast<std::uint8_t*>(text.data()), text.size()));
  std::string().swap(text);
}

void wipe(std::vector<std::uint8_t>& bytes) noexcept {
  // Reaches bytes past the current size too: with size 4 and capacity 64, all 64 are overwritten,
  // including leftovers of longer content.
  bytes.resize(bytes.capacity());
  wipe(std::span(bytes));
  // clear() would keep the buffer; the swap passes it to a temporary that frees it, by now wiped.
  std::vector<std::uint8_t>().swap(bytes);
}

void fill_random(std::span<std::uint8_t> bytes) noexcept {
  ensure_sodium();
  if (!bytes.empty()) randombytes_buf(bytes.data(), bytes.size());
}

// The deleter carries the size because free_secret_memory needs the original one to find the right
// size class or mapping length.
void detail::SecretMemoryFree::operator()(std::uint8_t* bytes) const noexcept {
  detail::free_secret_memory(bytes, size);
}

SecretBytes::SecretBytes(std::size_t size) : SecretBytes(uninitialized(size)) {
  if (size != 0) std::memset(data_.get(), 0, size);
}

SecretBytes::SecretBytes(std::span<const std::uint8_t> bytes) : SecretBytes(uninitialized(bytes.size())) {
  if (!bytes.empty()) std::memcpy(data_.get(), bytes.data(), bytes.size());
}

SecretBytes SecretBytes::from_string(std::string_view text) {
  return SecretBytes(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// The contents are indeterminate, so the caller has to fill the whole buffer. Size 0 allocates
// nothing and leaves data_ null, which is why the constructors skip memset and memcpy then.
SecretBytes SecretBytes::uninitialized(std::size_t size) {
  SecretBytes out;
  if (size == 0) return out;
  out.data_ = std::unique_ptr<std::uint8_t[], detail::SecretMemoryFree>(detail::allocate_secret_memory(size),
                                                                        detail::SecretMemoryFree{size});
  out.size_ = size;
  return out;
}

SecretBytes::SecretBytes(SecretBytes&& other) noexcept : data_(std::move(other.data_)), size_(other.size_) {
  // Moving clears only the pointer; without this the source would report a size with no data
  // behind it.
  other.size_ = 0;
}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
  if (this == &other) return *this;
  // Wipes the old secret first; assigning data_ directly would free that memory unwiped.
  release();
  data_ = std::move(other.data_);
  size_ = other.size_;
  other.size_ = 0;
  return *this;
}

SecretBytes::~SecretBytes() { release(); }

void SecretBytes::release() noexcept {
  // The order matters: span() needs both data_ and size_, so the wipe comes before either is
  // reset.
  if (data_) wipe(span());
  data_.reset();
  size_ = 0;
}

SecretBytes SecretBytes::clone() const { return SecretBytes(span()); }

SecretKey::SecretKey(KeyView bytes) noexcept { std::memcpy(bytes_.data(), bytes.data(), kKeyBytes); }

SecretKey SecretKey::random() noexcept {
  SecretKey key;
  fill_random(key.bytes_);
  return key;
}

// Moving an array of bytes is only a copy, so the source has to be wiped explicitly.
SecretKey::SecretKey(SecretKey&& other) noexcept : bytes_(other.bytes_) { wipe(other.bytes_); }

SecretKey& SecretKey::operator=(SecretKey&& other) noexcept {
  if (this == &other) return *this;
  bytes_ = other.bytes_;
  wipe(other.bytes_);
  return *this;
}

SecretKey::~SecretKey() { wipe(bytes_); }

SecretBytes hex_encode_secret(std::span<const std::uint8_t> bytes) {
  ensure_sodium();
  // sodium_bin2hex writes a terminating NUL; keep it inside a secret buffer too.
  SecretBytes with_nul(bytes.size() * 2 + 1);
  sodium_bin2hex(reinterpret_cast<char*>(with_nul.data()), with_nul.size(), bytes.data(), bytes.size());
  // The copy drops the NUL: 32 input bytes need a buffer of 65 and return 64. with_nul is wiped
  // when it goes out of scope.
  return SecretBytes(with_nul.span().first(bytes.size() * 2));
}

std::optional<SecretKey> key_from_hex(std::string_view hex) {
  ensure_sodium();
  if (hex.size() != kKeyBytes * 2) return std::nullopt;
  SecretKey key;
  std::size_t written = 0;
  const char* end = nullptr;
  // With an end pointer a stray character stops decoding; the checks below refuse it.
  if (sodium_hex2bin(key.writable().data(), kKeyBytes, hex.data(), hex.size(), nullptr, &written, &end) != 0 ||
      written != kKeyBytes || end != hex.data() + hex.size()) {
    // A partly decoded key is wiped by its destructor on this return.
    return std::nullopt;
  }
  return key;
}

}  // namespace larkspine::crypto
