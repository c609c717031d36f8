// A test that dies while it holds a Dovecot must not leave the server running:
// a stray server keeps its port and can keep the test runner's pipes open.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "larkspine/mail/policy/process_list.hpp"

#include "dovecot_fixture.hpp"

namespace larkspine::mail::imap::testing {
namespace {

// Members of the process group that have not exited (zombies do not count);
// a process that ends during the scan is not alive.
int live_group_members(pid_t group) {
  int live = 0;
  for (const policy::testing::ListedProcess& process : policy::testing::listed_processes()) {
    if (process.group == group && process.state != 'Z' && process.state != 'X') ++live;
  }
  return live;
}

bool accepts_connections(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

TEST(FixtureReaping, DovecotEndsWhenTheTestHoldingItAborts) {
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  const pid_t test = ::fork();
  ASSERT_GE(test, 0);
  if (test == 0) {
    ::close(report[0]);
    DovecotFixture dovecot;
    const int values[2] = {dovecot.running() ? dovecot.master_pid() : -1, dovecot.plain_port()};
    if (::write(report[1], values, sizeof values) != sizeof values) ::_exit(1);
    std::abort();  // no destructor runs
  }
  ::close(report[1]);
  int values[2] = {-1, 0};
  const bool reported = ::read(report[0], values, sizeof values) == sizeof values;
  ::close(report[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(test, &status, 0), test);
  EXPECT_TRUE(WIFSIGNALED(status));
  ASSERT_TRUE(reported);
  const pid_t master = values[0];
  const auto port = static_cast<std::uint16_t>(values[1]);
  ASSERT_GT(master, 0) << "the fixture did not start Dovecot";

  // Bounded by a generous deadline, ended as soon as the server is gone.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while ((live_group_members(master) > 0 || accepts_connections(port)) && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(live_group_members(master), 0) << "Dovecot processes outlived the aborted test";
  EXPECT_FALSE(accepts_connections(port));
}

}  // namespace
}  // namespace larkspine::mail::imap::testing
