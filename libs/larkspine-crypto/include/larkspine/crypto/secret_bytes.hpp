#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace larkspine::crypto {

inline constexpr std::size_t kKeyBytes = 32;

// A borrowed 32-byte key.
using KeyView = std::span<const std::uint8_t, kKeyBytes>;

// Overwrites memory with zeros in a way the optimiser cannot drop. Every
// secret in the project is wiped through this one function.
void wipe(std::span<std::uint8_t> bytes) noexcept;
// The whole buffer, not only the current contents (a shorter text or a
// moved-from string leaves bytes behind its end), then empties and frees it.
void wipe(std::string& text) noexcept;
void wipe(std::vector<std::uint8_t>& bytes) noexcept;

// Fills the buffer from the operating system's random source.
void fill_random(std::span<std::uint8_t> bytes) noexcept;

namespace detail {
// Hands a SecretBytes buffer of `size` bytes back to the secret memory.
struct SecretMemoryFree {
  std::size_t size = 0;
  void operator()(std::uint8_t* bytes) const noexcept;
};
}  // namespace detail

// Owning buffer for secrets: wiped on destruction and when moved from. Its
// pages are left out of core dumps and locked in RAM where the system allows.
// Copies are explicit (clone) so that no secret is duplicated by accident.
class SecretBytes {
 public:
  SecretBytes() noexcept = default;
  // A zero-filled buffer of `size` bytes.
  explicit SecretBytes(std::size_t size);
  explicit SecretBytes(std::span<const std::uint8_t> bytes);
  static SecretBytes from_string(std::string_view text);
  // Contents are unspecified until written; for buffers filled at once.
  static SecretBytes uninitialized(std::size_t size);

  SecretBytes(SecretBytes&& other) noexcept;
  SecretBytes& operator=(SecretBytes&& other) noexcept;
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  ~SecretBytes();

  [[nodiscard]] SecretBytes clone() const;

  [[nodiscard]] std::uint8_t* data() noexcept { return data_.get(); }
  [[nodiscard]] const std::uint8_t* data() const noexcept { return data_.get(); }
  [[nodiscard]] std::size_t size() const noexcept { return size_; }
  [[nodiscard]] bool empty() const noexcept { return size_ == 0; }
  [[nodiscard]] std::span<std::uint8_t> span() noexcept { return {data_.get(), size_}; }
  [[nodiscard]] std::span<const std::uint8_t> span() const noexcept { return {data_.get(), size_}; }
  [[nodiscard]] std::string_view as_string_view() const noexcept {
    return {reinterpret_cast<const char*>(data_.get()), size_};
  }

 private:
  void release() noexcept;

  std::unique_ptr<std::uint8_t[], detail::SecretMemoryFree> data_;
  std::size_t size_ = 0;
};

// A 32-byte key held inline; wiped on destruction and when moved from.
class SecretKey {
 public:
  SecretKey() noexcept = default;  // all zeros
  explicit SecretKey(KeyView bytes) noexcept;
  static SecretKey random() noexcept;

  SecretKey(SecretKey&& other) noexcept;
  SecretKey& operator=(SecretKey&& other) noexcept;
  SecretKey(const SecretKey&) = delete;
  SecretKey& operator=(const SecretKey&) = delete;
  ~SecretKey();

  [[nodiscard]] SecretKey clone() const noexcept { return SecretKey(view()); }

  [[nodiscard]] KeyView view() const noexcept { return KeyView(bytes_); }
  [[nodiscard]] std::span<std::uint8_t, kKeyBytes> writable() noexcept { return bytes_; }
  [[nodiscard]] const std::uint8_t* data() const noexcept { return bytes_.data(); }
  [[nodiscard]] static constexpr std::size_t size() noexcept { return kKeyBytes; }

 private:
  std::array<std::uint8_t, kKeyBytes> bytes_{};
};

// Lower-case hexadecimal of a secret, itself held as a secret (constant time).
[[nodiscard]] SecretBytes hex_encode_secret(std::span<const std::uint8_t> bytes);

// Exactly 64 hexadecimal digits (either case) to a key; nothing on any other input.
// Constant time in the digits' values.
[[nodiscard]] std::optional<SecretKey> key_from_hex(std::string_view hex);

}  // namespace larkspine::crypto
