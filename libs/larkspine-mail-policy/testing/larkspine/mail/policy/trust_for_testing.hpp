#pragma once

// Test-only trust anchors. Lives in larkspine-mail-policy-testing, which only
// test executables link; the application has no way to add a root.

#include <larkspine/mail/policy/connection.hpp>

#include <string_view>

namespace larkspine::mail::policy {

class TrustForTesting {
 public:
  // A trust that holds exactly this PEM certificate (a test CA) and nothing else.
  [[nodiscard]] static TlsTrust only_anchor_for_testing(std::string_view ca_pem);
};

}  // namespace larkspine::mail::policy
