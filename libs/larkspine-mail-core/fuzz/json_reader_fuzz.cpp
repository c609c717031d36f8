// Strict JSON reader: any input gives a value or an error, and an accepted
// value written back parses to the same value.
#include <array>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "larkspine/mail/core/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace larkspine::mail::json;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto parsed = parse_strict(text);
  if (!parsed) return 0;
  const auto written = write_compact(*parsed);
  if (!written) std::abort();  // an accepted value is valid UTF-8
  const auto again = parse_strict(*written);
  if (!again || *again != *parsed) std::abort();
  constexpr std::array<std::string_view, 3> fields{"v", "n", "ct"};
  if (auto reader = ObjectReader::open(*parsed, fields, "Record")) {
    (void)reader->optional_string("n");
    (void)reader->optional_int<std::uint16_t>("v");
  }
  constexpr std::array<std::string_view, 2> names{"A", "B"};
  (void)read_enum(*parsed, names);
  return 0;
}
