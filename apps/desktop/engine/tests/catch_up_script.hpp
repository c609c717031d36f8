// The IMAP server's side of a catch-up for a scripted peer: passes of two
// messages each (limit 2), the client's commands counted by their tags.
#pragma once

#include <larkspine/mail/policy/scripted_peer.hpp>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace larkspine::mail::desktop::testing {

using policy::testing::PeerStep;

inline std::string tag_of(int n) { return "A" + std::to_string(10000 + n).substr(1); }

inline std::string message_of(std::uint32_t uid) {
  return "From: a@example.org\r\nSubject: m" + std::to_string(uid) + "\r\n\r\nbody " + std::to_string(uid) + "\r\n";
}

inline std::string metadata_of(std::uint32_t uid) {
  return "* " + std::to_string(uid) + " FETCH (UID " + std::to_string(uid) + " FLAGS () RFC822.SIZE " +
         std::to_string(message_of(uid).size()) + ")\r\n";
}

// The peer's side of the conversation; `tag` counts the client's commands.
struct Script {
  std::vector<PeerStep> steps;
  int tag = 3;

  explicit Script(std::uint32_t uid_next) {
    steps = {
        PeerStep::send("* OK ready\r\n"), PeerStep::read_line(),
        PeerStep::send("A0001 OK [CAPABILITY IMAP4rev1] Logged in\r\n"), PeerStep::read_line(),
        PeerStep::send("* " + std::to_string(uid_next - 1) + " EXISTS\r\n* OK [UIDVALIDITY 77] ok\r\n* OK [UIDNEXT " +
                       std::to_string(uid_next) + "] ok\r\nA0002 OK [READ-WRITE] x\r\n")};
  }
  // A server that sends no UIDNEXT (as Courier IMAP does): a mailbox of
  // `exists` messages whose highest UID the client asks for with UID FETCH *.
  static Script without_uid_next(std::uint32_t exists, std::uint32_t highest) {
    Script script(1);
    script.steps.pop_back();
    script.steps.push_back(PeerStep::send("* " + std::to_string(exists) +
                                          " EXISTS\r\n* OK [UIDVALIDITY 77] Ok\r\nA0002 OK [READ-WRITE] Ok\r\n"));
    script.steps.push_back(PeerStep::read_line());
    script.steps.push_back(PeerStep::send("* " + std::to_string(exists) + " FETCH (UID " + std::to_string(highest) +
                                          ")\r\n" + tag_of(script.tag++) + " OK FETCH completed.\r\n"));
    return script;
  }
  // The UID SEARCH of the new UIDs, answered with `uids`.
  void search(const std::vector<std::uint32_t>& uids) {
    steps.push_back(PeerStep::read_line());
    std::string answer = "* SEARCH";
    for (const std::uint32_t uid : uids) answer += " " + std::to_string(uid);
    steps.push_back(PeerStep::send(answer + "\r\n" + tag_of(tag++) + " OK done\r\n"));
  }
  // The metadata command, answered with `uids`.
  void metadata(const std::vector<std::uint32_t>& uids) {
    steps.push_back(PeerStep::read_line());
    std::string answer;
    for (const std::uint32_t uid : uids) answer += metadata_of(uid);
    steps.push_back(PeerStep::send(answer + tag_of(tag++) + " OK done\r\n"));
  }
  // Both piece requests read (they are in flight together, sized by the
  // metadata's RFC822.SIZE), then, after `pause`, the bodies of `answered`
  // (the first one or both) each in one piece.
  void bodies(std::uint32_t first, std::uint32_t answered,
              std::chrono::milliseconds pause = std::chrono::milliseconds(0)) {
    steps.push_back(PeerStep::read_line());
    steps.push_back(PeerStep::read_line());
    if (pause.count() > 0) steps.push_back(PeerStep::wait(pause));
    for (std::uint32_t uid = first; uid < first + answered; ++uid) {
      const std::string body = message_of(uid);
      steps.push_back(PeerStep::send("* " + std::to_string(uid) + " FETCH (UID " + std::to_string(uid) +
                                     " BODY[]<0> {" + std::to_string(body.size()) + "}\r\n" + body + ")\r\n" +
                                     tag_of(tag++) + " OK done\r\n"));
    }
  }
  // One whole pass of two messages; `listed`: what its metadata answers.
  void pass(std::uint32_t first, const std::vector<std::uint32_t>& listed,
            std::chrono::milliseconds pause = std::chrono::milliseconds(0)) {
    metadata(listed);
    bodies(first, 2, pause);
  }
  void logout() {
    steps.push_back(PeerStep::read_line());
    steps.push_back(PeerStep::send("* BYE\r\n" + tag_of(tag) + " OK bye\r\n"));
  }
};

inline std::string search_command(int tag, std::uint32_t first) {
  return tag_of(tag) + " UID SEARCH UID " + std::to_string(first) + ":*\r\n";
}

// `set`: the pass's own UIDs as sent, e.g. "1:2".
inline std::string metadata_command(int tag, const std::string& set) {
  return tag_of(tag) + " UID FETCH " + set + " (UID FLAGS RFC822.SIZE INTERNALDATE)\r\n";
}

// The two piece requests of a pass, sent before either is answered.
inline std::string piece_commands(int tag, std::uint32_t first) {
  std::string out;
  for (std::uint32_t uid = first; uid < first + 2; ++uid) {
    out += tag_of(tag++) + " UID FETCH " + std::to_string(uid) + " (UID BODY.PEEK[]<0." +
           std::to_string(message_of(uid).size()) + ">)\r\n";
  }
  return out;
}

}  // namespace larkspine::mail::desktop::testing
