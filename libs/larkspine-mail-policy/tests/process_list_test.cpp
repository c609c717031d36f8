// The process list that tests read: a child is listed with its parent, group
// and a name holding blanks and parentheses; once reaped it is not.
#include <larkspine/mail/policy/process_list.hpp>

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

namespace larkspine::mail::policy::testing {
namespace {

TEST(ProcessList, AChildIsListedUntilItIsReaped) {
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::setpgid(0, 0);
    ::prctl(PR_SET_NAME, "a) b (c", 0, 0, 0);
    if (::write(ready[1], "x", 1) != 1) ::_exit(1);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);

  const std::optional<ListedProcess> listed = listed_process(child);
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ(listed->name, "a) b (c");
  EXPECT_EQ(listed->parent, ::getpid());
  EXPECT_EQ(listed->group, child);
  EXPECT_NE(listed->state, 'Z');
  const std::vector<ListedProcess> all = listed_processes();
  EXPECT_TRUE(std::any_of(all.begin(), all.end(), [&](const ListedProcess& p) { return p.pid == child; }));

  ::kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_FALSE(listed_process(child).has_value());
  EXPECT_FALSE(proc_file_text("/proc/" + std::to_string(child) + "/stat").has_value());
}

}  // namespace
}  // namespace larkspine::mail::policy::testing
