#pragma once

#include <larkspine/crypto/secret_bytes.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace larkspine::mail::openpgp {

// Allocator whose every released block, whole capacity included, is zeroed first.
// A vector growing with it therefore leaves no stale copies of its contents behind.
template <class T>
struct WipingAllocator {
  using value_type = T;
  WipingAllocator() noexcept = default;
  template <class U>
  WipingAllocator(const WipingAllocator<U>&) noexcept {}

  T* allocate(std::size_t n) { return std::allocator<T>{}.allocate(n); }
  void deallocate(T* p, std::size_t n) noexcept {
    ::larkspine::crypto::wipe(std::span(reinterpret_cast<std::uint8_t*>(p), n * sizeof(T)));
    std::allocator<T>{}.deallocate(p, n);
  }
  template <class U>
  bool operator==(const WipingAllocator<U>&) const noexcept {
    return true;
  }
};

// Bytes that may hold secrets: key material, passphrases, decrypted plaintext.
using SecureBytes = std::vector<std::uint8_t, WipingAllocator<std::uint8_t>>;

}  // namespace larkspine::mail::openpgp
