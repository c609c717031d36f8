// The loopback-only mode checks the address actually connected to, not just
// the host text. To make "localhost" resolve elsewhere without touching the
// machine, the test runs itself again in a private user and mount namespace
// whose /etc/hosts is a file of the test's own.
#include "smtp_test_support.hpp"

#include <larkspine/mail/policy/scripted_peer.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <unistd.h>
#include <sys/wait.h>

namespace larkspine::mail::smtp {
namespace {

using policy::testing::PeerStep;
using policy::testing::ScriptedPeer;
using testing::config_for;
using testing::diagnostic_of;
using testing::run_coroutine;

// Checks how smtp_connect treats a cleartext peer whose name says localhost but whose address may
// not be loopback. The parent run writes each case's hosts line to a temporary file and starts the
// same binary under unshare, with the case's index in an environment variable. The child finds
// that variable, runs check_case for that row against a ScriptedPeer and exits. Its exit status is
// all that travels back to the parent.
constexpr const char* kCaseVariable = "LARKSPINE_LOOPBACK_PEER_CASE";
// Must equal the literal in the shell script of run_in_namespace. A gtest run ends with 0 or 1, so
// 77 cannot be mistaken for a test result.
constexpr int kNoNamespace = 77;

struct PeerCase {
  const char* hosts_line;
  bool ipv6_peer;
  std::string diagnostic;  // empty: the session opens
};

const PeerCase kCases[] = {
    // An IPv4-mapped address reaches the 127.0.0.1 listener but is not loopback.
    {"::ffff:127.0.0.1 localhost\n", false, "smtp.connect.cleartext_peer_not_loopback"},
    {"::1 localhost\n", true, ""},
};

asio::awaitable<Result<void>> connect_only(SmtpClientConfig& config) { co_return co_await smtp_connect(config); }

// Runs in the namespace, where "localhost" means what the case's line says.
void check_case(const PeerCase& c) {
  ScriptedPeer peer(
      {PeerStep::send("220 ready\r\n"), PeerStep::read_line(), PeerStep::send("250-localhost\r\n250 AUTH PLAIN\r\n"),
       PeerStep::read_line(), PeerStep::send("235 ok\r\n"), PeerStep::read_to_end()},
      std::nullopt, false, c.ipv6_peer);
  auto config = config_for(TlsMode::PlaintextLocalhostOnly, peer.port(), "localhost");
  const auto result = run_coroutine(connect_only(config));
  if (c.diagnostic.empty()) {
    ASSERT_TRUE(result) << diagnostic_of(result.error());
    // Closing the connection lets the peer's read_to_end step finish before its bytes are
    // compared.
    config.session.reset();
    EXPECT_TRUE(peer.received().starts_with("EHLO [127.0.0.1]\r\n"));
    return;
  }
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, MailErrorKind::TlsDowngradeRefused);
  EXPECT_EQ(diagnostic_of(result.error()), c.diagnostic);
  EXPECT_EQ(result.error().message,
            "This server was configured as being on this computer, but the connection reached somewhere else. "
            "Nothing was sent.");
  EXPECT_EQ(peer.received(), "");  // not even EHLO
}

int run_in_namespace(const std::filesystem::path& hosts, std::size_t index) {
  // Resolved here, because inside the shell /proc/self/exe would name the shell.
  const std::string self = std::filesystem::read_symlink("/proc/self/exe");
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string filter = std::string(info->test_suite_name()) + "." + info->name();
  // The words after the script become $0 (hosts file), $1 (this binary) and $2 (filter). Because
  // of exec, the binary's own status is what unshare passes on. The filter keeps the child to this
  // one test.
  const std::string command = std::string(kCaseVariable) + "=" + std::to_string(index) +
                              " unshare --user --map-root-user --mount sh -c "
                              "'mount --bind \"$0\" /etc/hosts 2>/dev/null || exit 77; "
                              "exec \"$1\" --gtest_filter=\"$2\"' '" +
                              hosts.string() + "' '" + self + "' '" + filter + "'";
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(SmtpSetup, CleartextPeerIsJudgedByTheAddressConnectedTo) {
  // Must come before the rest: a child that went past this point would start namespaces of its
  // own.
  if (const char* index = std::getenv(kCaseVariable)) {
    check_case(kCases[std::strtoul(index, nullptr, 10)]);
    return;
  }
  if (std::system("unshare --user --map-root-user --mount true >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "no private user and mount namespace here";
  }
  std::ifstream v6only("/proc/sys/net/ipv6/bindv6only");
  if (int only = 0; v6only >> only && only != 0) {
    GTEST_SKIP() << "IPv6 sockets do not reach IPv4 listeners here";
  }
  std::string pattern = (std::filesystem::temp_directory_path() / "larkspine-hosts-XXXXXX").string();
  // mkstemp replaces the X characters in place, so pattern holds the real path only from here on.
  const int fd = ::mkstemp(pattern.data());
  ASSERT_GE(fd, 0);
  ::close(fd);
  const std::filesystem::path hosts = pattern;
  for (std::size_t i = 0; i < std::size(kCases); ++i) {
    SCOPED_TRACE(kCases[i].hosts_line);
    // The temporary stream truncates the file and closes at the end of the statement, so the child
    // reads one complete line.
    std::ofstream(hosts) << kCases[i].hosts_line;
    const int status = run_in_namespace(hosts, i);
    if (status == kNoNamespace) {
      std::filesystem::remove(hosts);
      GTEST_SKIP() << "cannot mount over /etc/hosts here";
    }
    EXPECT_EQ(status, 0);
  }
  std::filesystem::remove(hosts);
}

}  // namespace
}  // namespace larkspine::mail::smtp
