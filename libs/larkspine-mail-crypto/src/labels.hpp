/*
 * String constants that name the pairs in a record's encoded binding, with compile-time checks on
 * their sizes.
 */
#pragma once

#include <string_view>

namespace larkspine::mail::crypto::labels {

// Fixed constants of the record bindings; changing one makes every stored value unreadable.
inline constexpr std::string_view kRecordProduct = "lsmail/1";
inline constexpr std::string_view kProductKey = "product";
inline constexpr std::string_view kKindKey = "kind";
inline constexpr std::string_view kIdKey = "id";
inline constexpr std::string_view kFieldKey = "field";
inline constexpr std::string_view kScopeKey = "scope";
inline constexpr std::string_view kValueKey = "value";
inline constexpr std::string_view kFingerprintSuffix = "/fingerprint";

// These checks compare lengths only: a dropped or added character stops the build, but a swap such
// as "kind" to "type" still compiles and changes the bytes.
static_assert(kRecordProduct.size() == 8);
static_assert(kProductKey.size() == 7 && kKindKey.size() == 4 && kIdKey.size() == 2 && kFieldKey.size() == 5);
static_assert(kScopeKey.size() == 5 && kValueKey.size() == 5);
static_assert(kFingerprintSuffix.size() == 12);

}  // namespace larkspine::mail::crypto::labels
