// Runs a shell command for a test or benchmark and answers what it wrote to
// its standard output (nothing when it could not be started).
#pragma once

#include <cstdio>
#include <string>

namespace larkspine::mail::desktop::testing {

inline std::string command_output(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

}  // namespace larkspine::mail::desktop::testing
