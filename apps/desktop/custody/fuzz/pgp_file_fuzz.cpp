// pgp.json as read at start-up: any bytes must parse or be refused, and
// whatever parses must write and read back to the same store.
#include <larkspine/mail/core/text.hpp>
#include <larkspine/mail/desktop/pgp_store.hpp>

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace larkspine::mail;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (!is_valid_utf8(text)) return 0;
  auto store = desktop::parse_stored_pgp_file(text);
  if (!store) return 0;
  auto written = desktop::pgp_store_to_text(*store);
  if (!written) std::abort();
  auto again = desktop::parse_stored_pgp_file(*written);
  if (!again || !(*again == *store)) std::abort();
  return 0;
}
