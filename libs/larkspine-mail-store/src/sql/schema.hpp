// The schema scripts of the database file, one per version.
#pragma once

#include <cstdint>
#include <string_view>

namespace larkspine::mail::store {

// The schema script of version 1, run once by the migration.
[[nodiscard]] std::string_view schema_v1_script() noexcept;

// What turns a file of version `version - 1` into one of `version`, for
// every version from 2 to kSchemaVersion.
[[nodiscard]] std::string_view schema_upgrade_script(std::int64_t version) noexcept;

}  // namespace larkspine::mail::store
