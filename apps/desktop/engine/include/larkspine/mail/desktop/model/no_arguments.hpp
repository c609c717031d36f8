#pragma once

namespace larkspine::mail::desktop::commands {

// The input of a command without arguments.
struct NoArguments {};

}  // namespace larkspine::mail::desktop::commands
