#pragma once

#include <array>
#include <string_view>

namespace larkspine::crypto {

// Wire names of EnvelopeKind, in declaration order.
inline constexpr std::array<std::string_view, 5> kEnvelopeKindNames = {"passphrase", "os_credential", "recovery",
                                                                       "device", "emergency"};

}  // namespace larkspine::crypto
