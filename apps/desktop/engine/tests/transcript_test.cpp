// Command transcripts: request and answer lines played through the registry
// against a temporary data directory and the real keyring (run under
// run-with-keyring.sh). Each file gets its own data directory, state and
// engine; files that reach a server share the process's servers, whose mail
// is emptied before a second file uses them.
//
//   > command {"arg": ...}     an invocation (arguments optional; a name
//                              with blanks is written as a JSON string)
//   < {"ok": ...}              its answer line, as the test harness writes it
//   # ...                      a comment
//
// In an expected answer the string "$any" matches any value, "$=name"
// matches the value that the first "$=name" took, "$has:text" and
// "$lacks:text" a string that holds (or lacks) the text, "$>n" a number above
// n, "$file:name" the Base64 of the file made by `! file name`;
// {"$unordered": [...]} matches an array holding those items in any order and
// {"$all": [...]} what matches each of them. In a request and in a
// directive's JSON, "$=name" is replaced by that value,
// {"$repeat": x, "times": n} by an array of n copies of x,
// ["$concat", a, b, ...] by the strings joined (an array adds each of its
// strings), {"$plus": [a, b, ...]} by the sum and {"$upper": text} by the
// text in capitals.
//
// Directives (`! name ...`) work on the servers, started when a file first
// names them: a Dovecot with LMTP and a wire log of every session (users
// alice and the recipients bob, carol, dave, t450-erin, p550-frank,
// t451-gina, t421-hal, t452-lee, d451-ivy, drop-kim), the Dovecots "notrash"
// (no Trash), "nomove" (UIDPLUS without MOVE) and "bare" (neither), each with
// a user alice, and an aiosmtpd that delivers into the first one over LMTP.
// Every password is "correct horse"; the SMTP server knows alice, bob and
// carol. A user is written [server/]name ("bare/alice"). Directives marked
// with "<" are followed by an answer line for their value.
//
//   ! account NAME [{...}]         account_add for [server/]user NAME (or the
//                                  "user" key), the other keys replacing the
//                                  input's fields; its id becomes "$=NAME"
//   ! deliver USER MAILBOX [FLAGS] [$KEYWORD...] MESSAGE
//                                  puts MESSAGE (a JSON string, or
//                                  {"base64": ...}) into the maildir; FLAGS
//                                  are maildir info letters
//   ! mailbox USER MAILBOX    <    [{"uid", "flags" (sorted), "subject"}...]
//                                  as doveadm reads them
//   ! message USER MAILBOX    <    each message's full text, in UID order
//   ! sent USER               <    per IMAP session since the last `! sent`
//                                  (or the file's start), the lines the
//                                  client sent, tags cut off
//   ! uidvalidity USER MAILBOX <   the mailbox's UIDVALIDITY, as doveadm reads it
//   ! row ACCOUNT MAILBOX UID <    the stored message row or null
//   ! queued ACCOUNT          <    how many changes wait in the account's queue
//   ! smtp stop | start [OPTIONS]  stops the SMTP server or starts it again
//                                  on its port (OPTIONS: ",accept450")
//   ! smtp received           <    each event the SMTP server logged since the
//                                  last `! smtp received`: the accepted
//                                  recipients of a DATA, else its name
//   ! unlocks                 <    how often a secret key was unlocked so far
//   ! file NAME {...}              a file in the data directory, granted as the
//                                  open panel ("picked": "read", the default)
//                                  or the save panel ("write") returned it, or
//                                  not (false); made of "text", "base64",
//                                  "size" bytes (byte i = i * "step" mod 256,
//                                  zeros without a step), or a "fifo", a
//                                  "directory", or left "absent"; its path
//                                  becomes "$=NAME"

#include <larkspine/mail/core/base64.hpp>
#include <larkspine/mail/desktop/model/accounts.hpp>
#include <larkspine/mail/desktop/pgp_engine.hpp>
#include <larkspine/mail/desktop/commands/startup.hpp>
#include <larkspine/mail/desktop/state/state.hpp>
#include <larkspine/mail/policy/test_pki.hpp>
#include <larkspine/mail/policy/trust_for_testing.hpp>
#include <larkspine/mail/store/change_queue.hpp>
#include <larkspine/mail/store/mailboxes.hpp>
#include <larkspine/mail/store/messages.hpp>
#include <larkspine/testing/waits.hpp>

#include <aiosmtpd_fixture.hpp>
#include <dovecot_fixture.hpp>
#include <support/real_keyring.hpp>
#include <support/temp_dir.hpp>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine_support.hpp"

namespace larkspine::mail::desktop {
namespace {

namespace fs = std::filesystem;
using imap::testing::DovecotFixture;
using Captures = std::map<std::string, json::Json>;

// ---- the servers, shared by every file of the process ----

constexpr const char* kPassword = "correct horse";

struct Servers {
  struct Dovecot {
    std::unique_ptr<DovecotFixture> fixture;
    std::vector<imap::testing::DovecotUser> users;
  };

  // The server of that name, started on first use; null (with `error`) when it failed.
  DovecotFixture* dovecot(const std::string& name) {
    auto& server = dovecots[name];
    if (server.fixture) return server.fixture.get();
    imap::testing::DovecotOptions options;
    if (name == "main") {
      server.users = {{"alice", kPassword}};
      for (const char* user : {"bob", "carol", "dave", "t450-erin", "p550-frank", "t451-gina", "t421-hal", "t452-lee",
                               "d451-ivy", "drop-kim"}) {
        server.users.push_back({user, kPassword});
      }
      options = {.imap_capability = {}, .lmtp = true, .rawlog = true};
    } else if (name == "notrash") {
      server.users = {{"alice", kPassword, false}};
    } else if (name == "nomove" || name == "bare") {
      server.users = {{"alice", kPassword}};
      options.imap_capability =
          name == "bare" ? "IMAP4rev1 SASL-IR LITERAL+ SPECIAL-USE" : "IMAP4rev1 SASL-IR LITERAL+ SPECIAL-USE UIDPLUS";
    } else {
      error = "no server " + name;
      return nullptr;
    }
    server.fixture = std::make_unique<DovecotFixture>(server.users, options);
    if (!server.fixture->running()) {
      error = name + ": " + server.fixture->error();
      server.fixture.reset();
      return nullptr;
    }
    return server.fixture.get();
  }

  DovecotFixture* main() { return dovecot("main"); }

  bool start_smtp(const std::string& options = "") {
    DovecotFixture* into = main();
    if (!into) return false;
    std::string mode = "implicit,lmtp=" + std::to_string(into->lmtp_port()) + options;
    if (smtp_port != 0) mode += ",port=" + std::to_string(smtp_port);
    smtp = std::make_unique<smtp::testing::AiosmtpdPeer>(mode, smtp_identity);
    smtp_port = smtp->port();
    return smtp_port != 0;
  }

  // Empties the mail of every started server (UIDs and UIDVALIDITY start
  // again) and starts a fresh SMTP server: the next file sees what a first one does.
  void reset() {
    for (auto& [name, server] : dovecots) {
      if (!server.fixture) continue;
      server.fixture->stop_server();
      for (const auto& user : server.users) {
        fs::remove_all(server.fixture->directory() / "mail" / user.name);
        for (const char* box : {"INBOX", "Sent", "Drafts", "Trash", "Archive", "Junk"}) {
          if (std::string_view(box) != "Trash" || user.with_trash) server.fixture->create_mailbox(user.name, box);
        }
        const fs::path log = server.fixture->directory() / "rawlog" / user.name;
        if (fs::exists(log)) {
          for (const auto& entry : fs::directory_iterator(log)) fs::remove(entry.path());
        }
      }
      if (!server.fixture->start_server()) error = name + " did not start again";
    }
    if (smtp) {
      smtp.reset();
      start_smtp();
    }
  }

  policy::testing::TestPki pki;
  policy::testing::KeyAndCert smtp_identity = pki.issue({});
  std::map<std::string, Dovecot> dovecots;
  std::unique_ptr<smtp::testing::AiosmtpdPeer> smtp;
  std::uint16_t smtp_port = 0;
  bool used = false;  // by an earlier file
  std::string error;
};

Servers& servers() {
  static Servers shared;  // stopped, and its directories removed, as the process ends
  return shared;
}

// ---- matching and substitution ----

// Compares `actual` with `expected`; the first difference is described in `why`.
bool matches(const json::Json& expected, const json::Json& actual, Captures& captures,
             const std::map<std::string, std::string>& files, std::string& why) {
  if (expected.is_string()) {
    const auto& text = expected.get_ref<const std::string&>();
    if (text == "$any") return true;
    if (text.starts_with("$=")) {
      const auto [it, fresh] = captures.emplace(text.substr(2), actual);
      if (fresh || it->second == actual) return true;
      why = text + " was " + it->second.dump() + ", now " + actual.dump();
      return false;
    }
    const bool has = text.starts_with("$has:");
    if (has || text.starts_with("$lacks:")) {
      const std::string part = text.substr(has ? 5 : 7);
      if (actual.is_string() && (actual.get_ref<const std::string&>().find(part) != std::string::npos) == has) {
        return true;
      }
      why = actual.dump().substr(0, 4000) + (has ? " lacks " : " holds ") + part;
      return false;
    }
    if (text.starts_with("$>")) {
      const auto bound = json::parse_strict(text.substr(2));
      if (bound && bound->is_number() && actual.is_number() && actual.get<double>() > bound->get<double>()) return true;
      why = actual.dump() + " is not above " + text.substr(2);
      return false;
    }
    if (text.starts_with("$file:")) {
      const auto file = files.find(text.substr(6));
      const auto bytes = actual.is_string() ? base64_decode_strict(actual.get_ref<const std::string&>()) : std::nullopt;
      if (file != files.end() && bytes && std::string(bytes->begin(), bytes->end()) == file->second) return true;
      why = "the bytes differ from " + text;
      return false;
    }
  }
  if (expected.is_object() && expected.size() == 1 && expected.contains("$all") && expected["$all"].is_array()) {
    for (const auto& each : expected["$all"]) {
      if (!matches(each, actual, captures, files, why)) return false;
    }
    return true;
  }
  if (expected.is_object() && expected.size() == 1 && expected.contains("$unordered")) {
    const json::Json& items = expected["$unordered"];
    if (!actual.is_array() || actual.size() != items.size()) {
      why = actual.dump().substr(0, 4000) + " does not hold " + std::to_string(items.size()) + " items";
      return false;
    }
    std::vector<bool> used(actual.size(), false);
    for (const auto& item : items) {
      bool found = false;
      for (std::size_t i = 0; i < actual.size() && !found; ++i) {
        Captures trial = captures;
        std::string ignored;
        if (!used[i] && matches(item, actual[i], trial, files, ignored)) {
          used[i] = found = true;
          captures = std::move(trial);
        }
      }
      if (!found) {
        why = "no item of " + actual.dump().substr(0, 4000) + " matches " + item.dump();
        return false;
      }
    }
    return true;
  }
  if (expected.is_object() && actual.is_object()) {
    if (expected.size() != actual.size()) {
      why = "keys differ: " + actual.dump();
      return false;
    }
    auto e = expected.begin();
    for (auto a = actual.begin(); a != actual.end(); ++a, ++e) {
      if (e.key() != a.key()) {
        why = "key " + a.key() + " where " + e.key() + " was expected";
        return false;
      }
      if (!matches(e.value(), a.value(), captures, files, why)) return false;
    }
    return true;
  }
  if (expected.is_array() && actual.is_array() && expected.size() == actual.size()) {
    for (std::size_t i = 0; i < expected.size(); ++i) {
      if (!matches(expected[i], actual[i], captures, files, why)) return false;
    }
    return true;
  }
  if (expected == actual) return true;
  why = actual.dump().substr(0, 4000) + " where " + expected.dump().substr(0, 4000) + " was expected";
  return false;
}

// Puts the captured values in place of "$=name" and expands "$repeat",
// "$upper", "$plus" and "$concat".
void substitute(json::Json& value, const Captures& captures) {
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    const auto it = text.starts_with("$=") ? captures.find(text.substr(2)) : captures.end();
    if (it != captures.end()) value = it->second;
    return;
  }
  if (!value.is_structured()) return;
  for (auto& member : value) substitute(member, captures);
  if (value.is_object() && value.size() == 2 && value.contains("$repeat") && value["times"].is_number_unsigned()) {
    const json::Json item = value["$repeat"];
    const auto times = value["times"].get<std::size_t>();
    value = json::Json::array();
    for (std::size_t i = 0; i < times; ++i) value.push_back(item);
  } else if (value.is_object() && value.size() == 1 && value.contains("$upper") && value["$upper"].is_string()) {
    std::string text = value["$upper"];
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    value = text;
  } else if (value.is_object() && value.size() == 1 && value.contains("$plus") && value["$plus"].is_array() &&
             std::ranges::all_of(value["$plus"], [](const json::Json& term) { return term.is_number_integer(); })) {
    std::int64_t sum = 0;
    for (const auto& term : value["$plus"]) sum += term.get<std::int64_t>();
    value = sum;
  } else if (value.is_array() && !value.empty() && value[0] == "$concat") {
    std::string out;
    for (std::size_t i = 1; i < value.size(); ++i) {
      for (const auto& piece : value[i].is_array() ? value[i] : json::Json::array({value[i]})) {
        if (piece.is_string()) out += piece.get<std::string>();
      }
    }
    value = out;
  }
}

// ---- one file ----

class Player {
 public:
  explicit Player(std::string name) : name_(std::move(name)) {}

  void play() {
    if (!testing::test_keyring_available()) GTEST_SKIP() << "needs run-with-keyring.sh";
    auto state = state::build_app_state(dir_.path(), Keychain::system());
    ASSERT_TRUE(state.has_value()) << format_mail_error(state.error());
    state_ = *state;
    engine_.manage(state_);

    std::ifstream in(std::string(LARKSPINE_TEST_DATA_DIR) + "/" + name_);
    ASSERT_TRUE(in) << name_;
    int line_number = 0;
    for (std::string line; std::getline(in, line);) {
      ++line_number;
      SCOPED_TRACE(name_ + ":" + std::to_string(line_number));
      if (line.starts_with("> ")) {
        ASSERT_FALSE(pending_.has_value()) << "an answer line must follow " << request_;
        request_ = line.substr(2);
        invoke(request_);
      } else if (line.starts_with("! ")) {
        ASSERT_FALSE(pending_.has_value()) << "an answer line must follow " << request_;
        request_ = line.substr(2);
        directive(request_);
      } else if (line.starts_with("< ")) {
        ASSERT_TRUE(pending_.has_value()) << "an answer line without a request";
        auto expected = json::parse_strict(line.substr(2));
        ASSERT_TRUE(expected.has_value()) << line;
        std::string why;
        EXPECT_TRUE(matches(*expected, *pending_, captures_, files_, why))
            << request_.substr(0, 300) << ": " << why << "\nthe answer: " << pending_->dump().substr(0, 4000);
        pending_.reset();
      }
      if (::testing::Test::HasFatalFailure()) return;
    }
    EXPECT_FALSE(pending_.has_value()) << "no answer line for " << request_;
  }

 private:
  // A JSON value with the captures put in.
  json::Json parse(const std::string& text) {
    auto parsed = json::parse_strict(text);
    if (!parsed) {
      ADD_FAILURE() << "not JSON: " << text.substr(0, 300);
      return json::Json();
    }
    substitute(*parsed, captures_);
    return std::move(*parsed);
  }

  void invoke(const std::string& request) {
    // A name with blanks in it is written as a JSON string.
    std::string command = request.substr(0, request.find(' '));
    std::size_t space = command.size();
    if (request.starts_with('"')) {
      space = request.find('"', 1) + 1;
      command = json::parse_strict(request.substr(0, space))->get<std::string>();
    }
    json::Json args = json::Json::object();
    if (space < request.size()) args = parse(request.substr(space + 1));
    pending_ = testing::call(engine_, command, std::move(args)).line();
  }

  // The words of a directive, and the JSON value that ends it (null if none).
  static std::pair<std::vector<std::string>, std::string> split(const std::string& text) {
    std::vector<std::string> words;
    std::size_t at = 0;
    while (at < text.size()) {
      if (text[at] == ' ') {
        ++at;
        continue;
      }
      if (text[at] == '{' || text[at] == '[' || text[at] == '"') return {words, text.substr(at)};
      const std::size_t end = std::min(text.find(' ', at), text.size());
      words.push_back(text.substr(at, end - at));
      at = end;
    }
    return {words, ""};
  }

  // The server and user of "[server/]user".
  std::pair<DovecotFixture*, std::string> user_of(const std::string& word) {
    const auto slash = word.find('/');
    DovecotFixture* server = use_servers(slash == std::string::npos ? "main" : word.substr(0, slash));
    return {server, slash == std::string::npos ? word : word.substr(slash + 1)};
  }

  // The servers for this file: a second file's first use empties them.
  DovecotFixture* use_servers(const std::string& name) {
    Servers& shared = servers();
    if (!uses_servers_) {
      uses_servers_ = true;
      if (shared.used) shared.reset();
      shared.used = true;
      if (!shared.error.empty() || !shared.main() || (!shared.smtp && !shared.start_smtp())) {
        ADD_FAILURE() << "the servers: " << shared.error;
        return nullptr;
      }
      engine_.set_server_trust_for_testing(
          ServerTrust{policy::TrustForTesting::only_anchor_for_testing(shared.main()->ca_pem()),
                      policy::TrustForTesting::only_anchor_for_testing(shared.pki.ca().cert_pem)});
      sessions_seen_.clear();
      events_seen_ = shared.smtp ? shared.smtp->events().size() : 0;
    }
    DovecotFixture* server = shared.dovecot(name);
    if (!server) ADD_FAILURE() << shared.error;
    return server;
  }

  void directive(const std::string& text) {
    const auto [words, rest] = split(text);
    if (words.empty()) return ADD_FAILURE() << "an empty directive";
    const std::string& name = words[0];
    const json::Json value = rest.empty() ? json::Json() : parse(rest);
    if (name == "account" && words.size() == 2) return add_account(words[1], value);
    if (name == "deliver" && words.size() >= 3 && (value.is_string() || value.contains("base64"))) {
      return deliver(words[1], words[2], std::vector<std::string>(words.begin() + 3, words.end()), value);
    }
    if (name == "mailbox" && words.size() == 3) return pending_ = mailbox(words[1], words[2]), void();
    if (name == "message" && words.size() == 3) return pending_ = message_texts(words[1], words[2]), void();
    if (name == "sent" && words.size() == 2) return pending_ = sent(words[1]), void();
    if (name == "uidvalidity" && words.size() == 3) return pending_ = uid_validity(words[1], words[2]), void();
    if (name == "queued" && words.size() == 2) return pending_ = queued(words[1]), void();
    if (name == "row" && words.size() == 4) return pending_ = row(words[1], words[2], words[3]), void();
    if (name == "smtp" && words.size() >= 2) return smtp(words);
    if (name == "unlocks" && words.size() == 1) return pending_ = pgp_key_unlocks_for_testing(), void();
    if (name == "file" && words.size() == 2 && value.is_object()) return file(words[1], value);
    ADD_FAILURE() << "unknown directive: " << text.substr(0, 300);
  }

  void add_account(const std::string& label, const json::Json& overrides) {
    const std::string word =
        overrides.is_object() && overrides.contains("user") ? overrides["user"].get<std::string>() : label;
    const auto [server, user] = user_of(word);
    if (!server) return;
    // Implicit TLS to "localhost" on the first server, plaintext on loopback to the others.
    const bool tls = server == servers().main();
    json::Json input = {{"display_name", user},
                        {"email_address", user + "@example.org"},
                        {"imap_host", tls ? "localhost" : "127.0.0.1"},
                        {"imap_port", tls ? server->tls_port() : server->plain_port()},
                        {"imap_tls", tls ? "implicit" : "plaintext_localhost_only"},
                        {"smtp_host", "localhost"},
                        {"smtp_port", servers().smtp_port},
                        {"smtp_tls", "implicit"},
                        {"username", user},
                        {"password", kPassword}};
    if (overrides.is_object()) {
      for (const auto& [key, field] : overrides.items()) {
        if (key != "user") input[key] = field;
      }
    }
    const auto added = testing::call(engine_, "account_add", json::Json{{"input", input}});
    ASSERT_EQ(added.kind, testing::Answer::Ok) << added.text;
    captures_[label] = added.value()["id"];
  }

  void deliver(const std::string& who, const std::string& mailbox, const std::vector<std::string>& flags,
               const json::Json& message) {
    const auto [server, user] = user_of(who);
    if (!server) return;
    std::string letters;
    std::string keywords;
    for (const std::string& flag : flags) {
      if (flag.starts_with('$')) {
        keywords += (keywords.empty() ? "" : " ") + flag;
      } else {
        letters += flag;
      }
    }
    std::string bytes = message.is_string() ? message.get<std::string>() : "";
    if (message.is_object()) {
      const auto decoded = base64_decode_strict(message["base64"].get<std::string>());
      ASSERT_TRUE(decoded.has_value()) << "a bad message";
      bytes.assign(decoded->begin(), decoded->end());
    }
    ASSERT_TRUE(server->deliver(user, mailbox, bytes, letters));
    if (keywords.empty()) return;
    // The message just put in has the highest UID.
    const auto rows = mailbox_rows(*server, user, mailbox);
    ASSERT_FALSE(rows.empty());
    ASSERT_TRUE(server->doveadm({"flags", "add", "-u", user, keywords, "mailbox", mailbox, "uid",
                                 std::to_string(rows.back()["uid"].get<int>())}));
  }

  static std::vector<json::Json> mailbox_rows(const DovecotFixture& server, const std::string& user,
                                              const std::string& mailbox) {
    std::vector<json::Json> out;
    const auto text = server.doveadm({"fetch", "-u", user, "uid flags hdr.subject", "mailbox", mailbox, "all"});
    EXPECT_TRUE(text.has_value()) << "doveadm fetch " << user << " " << mailbox;
    std::istringstream lines(text.value_or(""));
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with("uid: ")) {
        out.push_back({{"uid", std::stoul(line.substr(5))}, {"flags", json::Json::array()}, {"subject", ""}});
      } else if (out.empty()) {
        continue;
      } else if (line.starts_with("flags:")) {
        std::set<std::string> flags;
        std::istringstream words(line.substr(6));
        for (std::string word; words >> word;) {
          if (word != "\\Recent") flags.insert(word);  // the session's, not the message's
        }
        out.back()["flags"] = flags;
      } else if (line.starts_with("hdr.subject:")) {
        const std::string subject = line.substr(12);
        out.back()["subject"] = subject.starts_with(' ') ? subject.substr(1) : subject;
      }
    }
    std::sort(out.begin(), out.end(), [](const json::Json& a, const json::Json& b) { return a["uid"] < b["uid"]; });
    return out;
  }

  json::Json mailbox(const std::string& who, const std::string& mailbox) {
    const auto [server, user] = user_of(who);
    if (!server) return nullptr;
    return mailbox_rows(*server, user, mailbox);
  }

  json::Json message_texts(const std::string& who, const std::string& mailbox) {
    const auto [server, user] = user_of(who);
    if (!server) return nullptr;
    json::Json out = json::Json::array();
    for (const json::Json& row : mailbox_rows(*server, user, mailbox)) {
      const auto text = server->doveadm(
          {"fetch", "-u", user, "text", "mailbox", mailbox, "uid", std::to_string(row["uid"].get<int>())});
      std::string body = text.value_or("doveadm failed");
      if (body.starts_with("text:\n")) body.erase(0, 6);
      out.push_back(body);
    }
    return out;
  }

  // The sessions logged since the last call; a session's log is written out as it ends.
  json::Json sent(const std::string& who) {
    const auto [server, user] = user_of(who);
    if (!server) return nullptr;
    const fs::path logs = server->directory() / "rawlog" / user;
    const auto until = std::chrono::steady_clock::now() + larkspine::testing::scaled_wait(std::chrono::seconds(5));
    for (;;) {
      std::set<fs::path> fresh;
      if (fs::exists(logs)) {
        for (const auto& entry : fs::directory_iterator(logs)) {
          if (entry.path().extension() == ".in" && !sessions_seen_.contains(entry.path())) fresh.insert(entry.path());
        }
      }
      json::Json out = json::Json::array();
      bool complete = true;
      for (const fs::path& path : fresh) {
        json::Json commands = json::Json::array();
        std::ifstream in(path, std::ios::binary);
        for (std::string line; std::getline(in, line);) {
          if (!line.empty() && line.back() == '\r') line.pop_back();
          // A line is the time, the tag and the command.
          const auto time_end = line.find(' ');
          const auto tag_end = time_end == std::string::npos ? time_end : line.find(' ', time_end + 1);
          commands.push_back(tag_end == std::string::npos ? line : line.substr(tag_end + 1));
        }
        complete = complete && !commands.empty() && commands.back() == "LOGOUT";
        out.push_back(std::move(commands));
      }
      if (!complete && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        continue;
      }
      sessions_seen_.insert(fresh.begin(), fresh.end());
      return out;
    }
  }

  json::Json uid_validity(const std::string& who, const std::string& mailbox) {
    const auto [server, user] = user_of(who);
    if (!server) return nullptr;
    const auto text = server->doveadm({"mailbox", "status", "-u", user, "uidvalidity", mailbox});
    const std::size_t at = text ? text->find("uidvalidity=") : std::string::npos;
    if (at == std::string::npos) return ADD_FAILURE() << text.value_or("doveadm failed"), nullptr;
    return std::stoul(text->substr(at + 12));
  }

  // The account id captured under `name`.
  std::optional<Uuid> account_of(const std::string& name) {
    const auto id = captures_.find(name);
    if (id != captures_.end() && id->second.is_string()) {
      if (const auto parsed = parse_account_id(id->second.get<std::string>())) return *parsed;
    }
    ADD_FAILURE() << "no account " << name;
    return std::nullopt;
  }

  json::Json queued(const std::string& account) {
    const auto account_id = account_of(account);
    if (!account_id) return nullptr;
    const auto rows = store::pending_changes(state_->change_queue, *account_id, store::kReplayAttemptBound, 100000);
    if (!rows) return ADD_FAILURE() << "the queue could not be read", nullptr;
    return rows->size();
  }

  json::Json row(const std::string& account, const std::string& mailbox, const std::string& uid) {
    const auto account_id = account_of(account);
    if (!account_id) return nullptr;
    const auto folder = store::find_mailbox_by_remote_name(state_->mailboxes, *account_id, mailbox);
    if (!folder || !*folder) return ADD_FAILURE() << "no stored mailbox " << mailbox, nullptr;
    const auto found = store::find_by_remote_uid(state_->messages, (*folder)->id, std::stoul(uid));
    if (!found) return ADD_FAILURE() << "the store failed", nullptr;
    if (!*found) return nullptr;
    const store::MessageRecord& message = **found;
    const auto text = [](const std::optional<std::string>& value) { return value ? json::Json(*value) : json::Json(); };
    return json::Json{
        {"id", message.id.to_string()},       {"thread_id", message.thread_id.to_string()},
        {"subject", text(message.subject)},   {"message_id_header", text(message.message_id_header)},
        {"seen", message.flags.seen},         {"flagged", message.flags.flagged},
        {"answered", message.flags.answered}, {"body_text", message.body ? text(message.body->text) : json::Json()}};
  }

  void smtp(const std::vector<std::string>& words) {
    if (!use_servers("main")) return;
    Servers& shared = servers();
    if (words[1] == "stop" && words.size() == 2) {
      events_seen_ = 0;  // a new server logs afresh
      return shared.smtp.reset();
    }
    if (words[1] == "start" && words.size() <= 3) {
      events_seen_ = 0;
      EXPECT_TRUE(shared.start_smtp(words.size() == 3 ? words[2] : "")) << "the SMTP server did not start";
      return;
    }
    if (words[1] == "received" && words.size() == 2) {
      json::Json out = json::Json::array();
      if (shared.smtp) {
        const auto events = shared.smtp->events();
        for (std::size_t i = std::min(events_seen_, events.size()); i < events.size(); ++i) {
          const auto& event = events[i];
          out.push_back(*json::parse_strict((event["event"] == "data" ? event["rcpt_tos"] : event["event"]).dump()));
        }
        events_seen_ = events.size();
      }
      pending_ = out;
      return;
    }
    ADD_FAILURE() << "unknown smtp directive " << words[1];
  }

  void file(const std::string& name, const json::Json& recipe) {
    const fs::path path = dir_.path() / name;
    std::string bytes;
    if (recipe.contains("text")) bytes = recipe["text"].get<std::string>();
    if (recipe.contains("base64")) {
      const auto decoded = base64_decode_strict(recipe["base64"].get<std::string>());
      ASSERT_TRUE(decoded.has_value()) << name;
      bytes.assign(decoded->begin(), decoded->end());
    }
    if (recipe.contains("fifo")) {
      ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << name;
    } else if (recipe.contains("directory")) {
      fs::create_directories(path);
    } else if (recipe.contains("size") && !recipe.contains("step")) {
      std::ofstream(path, std::ios::binary).close();
      fs::resize_file(path, recipe["size"].get<std::uintmax_t>());
    } else if (!recipe.contains("absent")) {
      if (recipe.contains("size")) {
        const auto step = recipe["step"].get<unsigned>();
        for (std::size_t i = 0; i < recipe["size"].get<std::size_t>(); ++i) {
          bytes += static_cast<char>((i * step) & 0xFF);
        }
      }
      std::ofstream(path, std::ios::binary) << bytes;
      files_[name] = bytes;
    }
    const json::Json picked = recipe.value("picked", json::Json("read"));
    if (picked == "read") engine_.local_files().grant_read(path.string());
    if (picked == "write") engine_.local_files().grant_write(path.string());
    captures_[name] = path.string();
  }

  std::string name_;
  testing::TempDir dir_;
  Engine engine_{testing::inline_ports()};
  std::shared_ptr<state::AppState> state_;
  Captures captures_;
  std::map<std::string, std::string> files_;
  std::optional<json::Json> pending_;
  std::string request_;
  bool uses_servers_ = false;
  std::size_t events_seen_ = 0;
  std::set<fs::path> sessions_seen_;
};

void play(const std::string& name) { Player(name).play(); }

TEST(Transcript, ShellTextsAndInlineCommands) { play("shell.transcript"); }
TEST(Transcript, AppLock) { play("applock.transcript"); }
TEST(Transcript, OpenPgpKeyCommands) { play("pgp.transcript"); }
TEST(Transcript, AccountAndFolderCommandsRefuseBadInput) { play("accounts.transcript"); }
TEST(Transcript, MessageCommandsOnTheServers) { play("messages.transcript"); }
TEST(Transcript, FlagMoveAndDeleteCommandsOnTheServers) { play("changes.transcript"); }
TEST(Transcript, SendingAndTheOutbox) { play("send.transcript"); }
TEST(Transcript, Drafts) { play("drafts.transcript"); }
TEST(Transcript, Attachments) { play("attachments.transcript"); }

}  // namespace
}  // namespace larkspine::mail::desktop
