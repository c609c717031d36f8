// Size bounds shared by every library that handles whole messages.
#pragma once

#include <cstddef>

namespace larkspine::mail {

// Largest raw message fetched, appended, parsed, encrypted, decrypted or
// submitted: 64 MiB; exactly this size passes.
inline constexpr std::size_t kMaxMessageBytes = 64 * 1024 * 1024;

}  // namespace larkspine::mail
