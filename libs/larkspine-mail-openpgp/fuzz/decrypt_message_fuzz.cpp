// Decryption and detached verification on arbitrary OpenPGP input.
#include <cstddef>
#include <cstdint>

#include <larkspine/mail/openpgp/engine.hpp>
#include <larkspine/mail/openpgp/message.hpp>

using namespace larkspine::mail;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const openpgp::AccountPgpEngine engine = [] {
    openpgp::AccountPgpEngine e;
    (void)openpgp::generate_account_key(e, new_mailbox_address(std::nullopt, "fuzz", "example.org"));
    return e;
  }();
  const std::span<const std::uint8_t> input(data, size);
  (void)openpgp::decrypt_message_now(input, *engine.identity, {}, std::nullopt);
  // The same bytes as a signature block over a fixed payload.
  static const std::uint8_t payload[] = "payload\r\n";
  (void)openpgp::verify_detached_signature_now(payload, input, {}, std::nullopt);
  return 0;
}
