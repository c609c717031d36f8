// What the sanitiser shows must not depend on what the heap held before: the
// HTML parser reads memory it never wrote when it parses a fragment with a
// table, so its memory has to come zeroed. Checked under valgrind's memcheck,
// which is the one tool here that sees reads of unwritten heap memory (the
// sanitizer builds cannot run under it and skip the check).
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "larkspine/mail/mime/sanitize.hpp"

namespace larkspine::mail::mime {
namespace {

// The fragments parsed under memcheck; each reaches a path that read unwritten memory.
TEST(SanitizeMemory, FragmentsUnderMemcheck) {
  for (const char* html : {"<table>", "<p>a<table><tr><td>b</td></tr></table>c</p>",
                           "<center><form><table><tr><td><font><p>x</p></font></td></tr></table></form></center>"}) {
    auto result = sanitize_html(html);
    ASSERT_TRUE(result.has_value()) << html;
    EXPECT_NE(result->html.find("<table>"), std::string::npos) << html;
  }
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitizerBuild = true;
#else
constexpr bool kSanitizerBuild = false;
#endif

TEST(SanitizeMemory, TheParserReadsOnlyMemoryThatWasWritten) {
  if (kSanitizerBuild) GTEST_SKIP() << "memcheck cannot run a sanitizer build";
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::execlp("valgrind", "valgrind", "-q", "--error-exitcode=97", "--undef-value-errors=yes", self.c_str(),
             "--gtest_filter=SanitizeMemory.FragmentsUnderMemcheck", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 127) GTEST_SKIP() << "valgrind is not installed";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "memcheck found a read of unwritten memory (exit 97) or the run failed";
}

}  // namespace
}  // namespace larkspine::mail::mime
