#pragma once

// The log targets of the engine modules whose events are written from more
// than one folder, each named once. A module with one source of events keeps
// its target beside that code.

#include <string_view>

namespace larkspine::mail::desktop {

// The commands' events, wherever the command's work runs (outbox drain included).
inline constexpr std::string_view kCommandsLogTarget = "larkspine_mail_desktop::commands";
inline constexpr std::string_view kMailOpsLogTarget = "larkspine_mail_desktop::mail_ops";
inline constexpr std::string_view kMessageCacheLogTarget = "larkspine_mail_desktop::message_cache";
inline constexpr std::string_view kChangeStoreLogTarget = "larkspine_mail_desktop::change_store";

}  // namespace larkspine::mail::desktop
