// Exact, case-sensitive mapping between enum variants (declared 0..N-1) and names.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

namespace larkspine::mail::store::detail {

// Pairs enum values with names by their position in the array. name() indexes without a bounds
// check, so its value must lie in 0..N-1, while parse() gives nullopt for unknown text. parser()
// captures `this`, so the table must outlive the callable.
template <class E, std::size_t N>
struct EnumNames {
  std::array<std::string_view, N> names;

  [[nodiscard]] constexpr std::string_view name(E value) const { return names[static_cast<std::size_t>(value)]; }
  [[nodiscard]] constexpr std::optional<E> parse(std::string_view text) const {
    for (std::size_t i = 0; i < N; ++i) {
      if (names[i] == text) return static_cast<E>(i);
    }
    return std::nullopt;
  }
  // For read_named_enum.
  [[nodiscard]] auto parser() const {
    return [this](std::string_view text) { return parse(text); };
  }
};

}  // namespace larkspine::mail::store::detail
