// Memory for secrets: pages left out of core dumps (MADV_DONTDUMP) and locked
// in RAM where the limit allows. Small buffers come from size classes carved
// out of such pages and are reused; larger ones are mappings of their own.
// The caller wipes a buffer before it hands it back.
#pragma once

#include <cstddef>
#include <cstdint>

namespace larkspine::crypto::detail {

// Throws std::bad_alloc when no memory can be mapped, as operator new does.
[[nodiscard]] std::uint8_t* allocate_secret_memory(std::size_t size);
void free_secret_memory(std::uint8_t* bytes, std::size_t size) noexcept;

}  // namespace larkspine::crypto::detail
