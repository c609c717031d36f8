// applock.json as read at start-up: any bytes must parse or be refused, and
// whatever parses must write and read back to the same record.
#include <larkspine/mail/core/text.hpp>
#include <larkspine/mail/desktop/applock.hpp>

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace larkspine::mail;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (!is_valid_utf8(text)) return 0;
  auto lock = desktop::parse_stored_lock(text);
  if (!lock) return 0;
  auto written = desktop::stored_lock_to_text(*lock);
  if (!written) return 0;  // a vault id that is not valid UTF-8 cannot be written
  auto again = desktop::parse_stored_lock(*written);
  if (!again || !(*again == *lock)) std::abort();
  return 0;
}
