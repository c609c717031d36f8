#pragma once

// The JSON views of the OpenPGP key commands.

#include <optional>
#include <string>

namespace larkspine::mail::desktop {

// {"fingerprint": …}
[[nodiscard]] std::string fingerprint_object_to_json(const std::string& fingerprint);
// The fingerprint as a JSON string, or null.
[[nodiscard]] std::string optional_fingerprint_to_json(const std::optional<std::string>& fingerprint);

}  // namespace larkspine::mail::desktop
