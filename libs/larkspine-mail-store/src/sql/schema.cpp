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
  // Version 3: each queued message in a table of its own, in sealed parts
  // keyed by its outbox row, so that the writes of a send (its status, its
  // submission step, its outcome) rewrite a small row and never the message.
  static constexpr std::string_view kVersion3 =
#include "sql/schema_v3.sql.inc"
      ;
  if (version == 2) return kVersion2;
  if (version == 3) return kVersion3;
  return {};
}

}  // namespace larkspine::mail::store
