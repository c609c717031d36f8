#pragma once

// The processes of the machine as /proc lists them, for tests that look at
// processes they did not start. A process may end at any moment of the scan:
// one whose entry is gone, or goes while it is read, is simply not listed.

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace larkspine::mail::policy::testing {

// One process as its /proc/<pid>/stat gives it.
struct ListedProcess {
  pid_t pid = -1;
  std::string name;  // the first 15 characters of its program's name
  char state = 0;    // 'R', 'S', ...; 'Z' ended and not yet reaped
  pid_t parent = -1;
  pid_t group = -1;
};

// The text of a file under /proc; nothing when it cannot be read, as when
// its process has ended (the read then fails with ESRCH).
[[nodiscard]] std::optional<std::string> proc_file_text(const std::string& path);

// The process with that pid; nothing when it has ended.
[[nodiscard]] std::optional<ListedProcess> listed_process(pid_t pid);

// Every process that was still there when its entry was read.
[[nodiscard]] std::vector<ListedProcess> listed_processes();

}  // namespace larkspine::mail::policy::testing
