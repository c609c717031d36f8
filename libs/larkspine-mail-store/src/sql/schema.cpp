#include "sql/schema.hpp"

namespace larkspine::mail::store {

std::string_view schema_v1_script() noexcept {
  static constexpr std::string_view kScript =
#include "sql/schema_v1.sql.inc"
      ;
  return kScript;
}

}  // namespace larkspine::mail::store
