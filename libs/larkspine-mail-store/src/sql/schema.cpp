#include "sql/schema.hpp"

namespace larkspine::mail::store {

std::string_view schema_v1_script() noexcept {
  static constexpr std::string_view kScript =
#include "sql/schema_v1.sql.inc"
      ;
  return kScript;
}

std::string_view schema_upgrade_script(std::int64_t version) noexcept {
  // Version 2: the keychain items this data folder created (the start-up
  // clean-up touches no other).
  static constexpr std::string_view kVersion2 =
#include "sql/schema_v2.sql.inc"
      ;
  if (version == 2) return kVersion2;
  return {};
}

}  // namespace larkspine::mail::store
