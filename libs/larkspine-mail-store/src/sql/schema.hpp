// The schema scripts of the database file, one per version.
#pragma once

#include <string_view>

namespace larkspine::mail::store {

// The schema script of version 1, run once by the migration.
[[nodiscard]] std::string_view schema_v1_script() noexcept;

}  // namespace larkspine::mail::store
