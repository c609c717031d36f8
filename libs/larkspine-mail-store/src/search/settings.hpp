// Settings of the full-text index that keep its writes cheap: how often it
// merges its segments and how large its leaf pages are. They are stored in
// the index itself (its config table), so they are written once per file.
#pragma once

#include <string_view>

#include "larkspine/mail/store/db.hpp"

namespace larkspine::mail::store::detail {

struct SearchSetting {
  std::string_view name;
  int value;
};

// A commit flushes one new segment; merging waits until this many segments
// of one level exist (FTS5 default 4), and is forced at crisismerge (default
// 16). Leaf pages of pgsz bytes (default 1000) need fewer rows per segment.
inline constexpr SearchSetting kSearchSettings[] = {
    {"automerge", 8},
    {"crisismerge", 32},
    {"pgsz", 4000},
};

// Writes the settings that the index does not hold yet, at the first write
// of the connection; runs inside the caller's transaction. Only an optimisation: a failure changes nothing and
// is not reported.
void apply_search_settings(const LockedConnection& conn) noexcept;

}  // namespace larkspine::mail::store::detail
