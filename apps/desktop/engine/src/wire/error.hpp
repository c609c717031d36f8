#pragma once

// The error object the frontend receives.

#include <larkspine/mail/core/error.hpp>

#include <nlohmann/json.hpp>

#include <string>

namespace larkspine::mail::desktop {

// The seven keys, always in alphabetical order; `diagnostic` null when absent.
[[nodiscard]] nlohmann::json error_to_json(const MailError& error);
[[nodiscard]] std::string error_to_json_text(const MailError& error);

}  // namespace larkspine::mail::desktop
