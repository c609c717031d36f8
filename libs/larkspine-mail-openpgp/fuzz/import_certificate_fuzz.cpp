// Certificate import: size bound, packet walk and RNP parsing on arbitrary bytes.
#include <cstddef>
#include <cstdint>

#include <larkspine/mail/openpgp/certificate.hpp>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> blob(data, size);
  if (auto cert = larkspine::mail::openpgp::import_certificate(blob)) {
    (void)larkspine::mail::openpgp::select_encryption_key(*cert, larkspine::mail::openpgp::reference_now());
  }
  (void)larkspine::mail::openpgp::import_private_key(blob);
  return 0;
}
