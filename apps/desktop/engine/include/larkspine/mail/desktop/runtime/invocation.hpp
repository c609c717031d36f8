#pragma once

// One command invocation from the frontend and the way it is answered.

#include <larkspine/mail/core/json.hpp>

#include <memory>
#include <string>

namespace larkspine::mail::desktop {

// Receives exactly one answer. Implementations may be called from any thread.
class Responder {
 public:
  virtual ~Responder() = default;
  // A result, as JSON text.
  virtual void resolve(std::string json_text) = 0;
  // A rejection carrying a JSON value (a MailError object), as JSON text.
  virtual void reject_value(std::string json_text) = 0;
  // The shell's own rejection: a plain text.
  virtual void reject_text(std::string text) = 0;
};

// How an invocation's JSON text is read: no record of the page has more
// than a few dozen members, and a larger object would hold the main thread.
inline constexpr json::ParseLimits kInvocationParseLimits{.max_object_members = 256};

struct Invocation {
  std::string command;
  json::Json args = json::Json::object();
  std::shared_ptr<Responder> responder;
};

}  // namespace larkspine::mail::desktop
