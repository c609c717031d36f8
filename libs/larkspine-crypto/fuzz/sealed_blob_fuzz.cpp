#include <cstddef>
#include <cstdint>
#include <string_view>

#include "larkspine/crypto/sealed_blob.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto blob = larkspine::crypto::sealed_blob_from_json(text);
  if (!blob) return 0;
  // What was read must write back to a text that reads to the same blob.
  auto again = larkspine::crypto::sealed_blob_from_json(larkspine::crypto::sealed_blob_to_json(*blob));
  if (!again || !(*again == *blob)) __builtin_trap();
  return 0;
}
