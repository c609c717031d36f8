// Filing the Sent copy against scripted peers, for the cases a real server
// does not produce on demand: LIST or APPEND refused after the submission
// was accepted. The session is logged out on every path.

#include <larkspine/mail/policy/scripted_peer.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dialogue_support.hpp"
#include "imap_ops/submit.hpp"

namespace larkspine::mail::desktop {
namespace {

using policy::testing::PeerStep;
using policy::testing::ScriptedPeer;
using testing::login_to;
using testing::run;

// A submission the server takes for its one recipient.
std::vector<PeerStep> accepting_submission() {
  // Each read_line takes one client command, in the order EHLO, AUTH, MAIL, RCPT, DATA, QUIT. The
  // single RCPT slot ties the script to one recipient: a second would be answered with the 354
  // meant for DATA.
  return {PeerStep::send("220 ready\r\n"),
          PeerStep::read_line(),
          PeerStep::send("250-localhost\r\n250 AUTH PLAIN\r\n"),
          PeerStep::read_line(),
          PeerStep::send("235 ok\r\n"),
          PeerStep::read_line(),
          PeerStep::send("250 ok\r\n"),
          PeerStep::read_line(),
          PeerStep::send("250 ok\r\n"),
          PeerStep::read_line(),
          PeerStep::send("354 go\r\n"),
          PeerStep::read_until("\r\n.\r\n"),
          PeerStep::send("250 queued\r\n"),
          PeerStep::read_line(),
          PeerStep::send("221 bye\r\n")};
}

// The login, then one answer per command, then LOGOUT.
std::vector<PeerStep> imap_script(const std::vector<std::string>& answers) {
  // The capabilities come inside the login's OK, so the script leaves no slot for a CAPABILITY
  // command. Login uses tag A0001, so the answers must carry tags from A0002 on.
  std::vector<PeerStep> steps = {PeerStep::send("* OK ready\r\n"), PeerStep::read_line(),
                                 PeerStep::send("A0001 OK [CAPABILITY IMAP4rev1 SPECIAL-USE] Logged in\r\n")};
  for (const std::string& answer : answers) {
    // One answer may hold several response lines, such as an untagged LIST line followed by its
    // tagged OK.
    steps.push_back(PeerStep::read_line());
    steps.push_back(PeerStep::send(answer));
  }
  steps.push_back(PeerStep::read_line());
  // LOGOUT's tag follows the login and the answers. Adding 10000 and dropping the first digit pads
  // it to four: two answers give 10004, hence A0004.
  steps.push_back(PeerStep::send("* BYE\r\nA" + std::to_string(10000 + answers.size() + 2).substr(1) + " OK bye\r\n"));
  return steps;
}

TEST(SentCopyDialogue, ARefusedListOrAppendIsAWarningAndTheSessionIsLoggedOut) {
  struct Case {
    const char* name;
    std::vector<std::string> answers;
    std::string ends_with;
  };
  // A refused LIST must lead straight to LOGOUT, with no APPEND between. The APPEND is refused
  // right after its command line, where the continuation for the message literal would otherwise
  // come.
  const std::vector<Case> cases = {
      {"list refused", {"A0002 NO [UNAVAILABLE] busy\r\n"}, "A0002 LIST \"\" \"*\"\r\nA0003 LOGOUT\r\n"},
      {"append refused",
       {"* LIST (\\HasNoChildren \\Sent) \"/\" \"Outgoing\"\r\nA0002 OK done\r\n", "A0003 NO [OVERQUOTA] full\r\n"},
       "A0004 LOGOUT\r\n"},
  };
  for (const Case& item : cases) {
    SCOPED_TRACE(item.name);
    ScriptedPeer smtp(accepting_submission());
    ScriptedPeer imap(imap_script(item.answers));
    imap_ops::PreparedMessage message;
    message.raw = "From: a@example.org\r\nTo: b@example.org\r\nSubject: hi\r\n\r\nhello\r\n";
    message.envelope_sender = "a@example.org";
    message.envelope_recipients = {"b@example.org"};
    auto sent = run(imap_ops::send_and_file_message(login_to(imap), message, login_to(smtp), ServerTrust{}));
    // A failed filing still counts as a successful send, because reporting an error for accepted
    // mail would invite sending it twice.
    ASSERT_TRUE(sent.has_value()) << format_mail_error(sent.error());
    EXPECT_TRUE(sent->data_accepted);
    EXPECT_FALSE(sent->sent_copy_saved);
    // Fatal, since the next check indexes the first warning.
    ASSERT_EQ(sent->warnings.size(), 1u);
    // Only the prefix is compared, as the reason after it differs between the cases.
    EXPECT_TRUE(sent->warnings[0].starts_with("Mail was accepted, but the Sent copy could not be saved: "))
        << sent->warnings[0];
    const std::string wrote = imap.received();
    EXPECT_TRUE(wrote.ends_with(item.ends_with)) << wrote;
    EXPECT_TRUE(imap.completed());
    EXPECT_TRUE(smtp.completed());
  }
}

}  // namespace
}  // namespace larkspine::mail::desktop
