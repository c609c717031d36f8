/*
 * Reads process entries from /proc into plain values. listed_processes walks the directory,
 * listed_process parses one stat line, and proc_file_text fetches the raw text; a process that
 * vanishes on the way turns into an empty optional and is left out of the list.
 */
#include "larkspine/mail/policy/process_list.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace larkspine::mail::policy::testing {

std::optional<std::string> proc_file_text(const std::string& path) {
  // Read without streams: the stream library throws when a read fails.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    // What was read before the failure is dropped, so a caller does not get half a file.
    if (got < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (got == 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return text;
}

std::optional<ListedProcess> listed_process(pid_t pid) {
  const std::optional<std::string> stat = proc_file_text("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return std::nullopt;
  // "pid (name) state ppid pgrp ...": the name may hold blanks and parentheses.
  const std::size_t open = stat->find('(');
  // The last ')' ends the name, whatever the name contains: "42 (a) b) S 1 42" gives the name "a)
  // b", state 'S', parent 1 and group 42.
  const std::size_t close = stat->rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
  ListedProcess process;
  process.pid = pid;
  process.name = stat->substr(open + 1, close - open - 1);
  int parent = -1, group = -1;
  if (std::sscanf(stat->c_str() + close + 1, " %c %d %d", &process.state, &parent, &group) != 3) return std::nullopt;
  process.parent = parent;
  process.group = group;
  return process;
}

std::vector<ListedProcess> listed_processes() {
  std::vector<ListedProcess> out;
  DIR* proc = ::opendir("/proc");
  // An empty list can therefore also mean that /proc could not be opened.
  if (proc == nullptr) return out;
  while (const dirent* entry = ::readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    // Keeps only entries that are a positive number from end to end: "self" has no digits to
    // convert, and "12a" stops before its end.
    if (end == entry->d_name || *end != '\0' || pid <= 0) continue;
    if (auto process = listed_process(static_cast<pid_t>(pid))) out.push_back(std::move(*process));
  }
  ::closedir(proc);
  return out;
}

}  // namespace larkspine::mail::policy::testing
