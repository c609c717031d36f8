#pragma once

// The engine's log targets, one per module, each named
// "larkspine_mail_desktop::<module>". The commands' target also carries the
// events of their use cases, wherever that work runs.

#include <string_view>

namespace larkspine::mail::desktop {

inline constexpr std::string_view kRuntimeLogTarget = "larkspine_mail_desktop::runtime";
inline constexpr std::string_view kSettingsLogTarget = "larkspine_mail_desktop::settings";
inline constexpr std::string_view kStateLogTarget = "larkspine_mail_desktop::state";
inline constexpr std::string_view kAccountsLogTarget = "larkspine_mail_desktop::accounts";
inline constexpr std::string_view kImapOpsLogTarget = "larkspine_mail_desktop::imap_ops";
inline constexpr std::string_view kCacheLogTarget = "larkspine_mail_desktop::cache";
inline constexpr std::string_view kOutboxLogTarget = "larkspine_mail_desktop::outbox";
inline constexpr std::string_view kBackgroundSyncLogTarget = "larkspine_mail_desktop::background_sync";
inline constexpr std::string_view kCommandsLogTarget = "larkspine_mail_desktop::commands";

}  // namespace larkspine::mail::desktop
