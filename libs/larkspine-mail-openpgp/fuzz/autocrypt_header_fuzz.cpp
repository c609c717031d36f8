// Autocrypt header values against a fixed From address.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <larkspine/mail/openpgp/autocrypt.hpp>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  // Two values from one input, split at the first 0xFF byte.
  std::vector<std::string> values;
  const auto cut = text.find('\xff');
  values.push_back(text.substr(0, cut));
  if (cut != std::string::npos) values.push_back(text.substr(cut + 1));
  const auto from = larkspine::mail::new_mailbox_address(std::nullopt, "alice", "example.org");
  (void)larkspine::mail::openpgp::parse_autocrypt_header(values, from);
  return 0;
}
