#pragma once

// The title and body of one desktop notification.

#include <string>

namespace larkspine::mail::desktop::background_sync {

struct NotificationText {
  std::string title;
  std::string body;
  bool operator==(const NotificationText&) const = default;
};

}  // namespace larkspine::mail::desktop::background_sync
