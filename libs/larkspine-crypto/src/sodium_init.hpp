#pragma once

#include <sodium.h>

#include <cstdlib>

namespace larkspine::crypto {

// libsodium must be initialised once before use; a failure leaves no safe random source.
inline void ensure_sodium() noexcept {
  static const bool ready = [] {
    if (sodium_init() < 0) std::abort();
    return true;
  }();
  (void)ready;
}

}  // namespace larkspine::crypto
