#pragma once

// One attachment's file as a message holds it.

#include <optional>
#include <string>

namespace larkspine::mail::desktop::commands {

struct AttachmentPayload {
  std::string filename;
  std::string mime_type;
  std::string bytes;
  bool inline_ = false;
  std::optional<std::string> content_id;
};

}  // namespace larkspine::mail::desktop::commands
