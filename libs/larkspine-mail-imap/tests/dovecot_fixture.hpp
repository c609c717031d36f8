// A throw-away Dovecot on 127.0.0.1 for tests: its own configuration, users,
// certificate and mail in a temporary directory, started on construction and
// stopped with its whole process group on destruction, or when the test dies.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "larkspine/mail/policy/connection.hpp"
#include "larkspine/mail/policy/test_pki.hpp"

namespace larkspine::mail::imap::testing {

struct DovecotUser {
  std::string name;
  std::string password;
  // False leaves the user without a Trash mailbox.
  bool with_trash = true;
};

struct DovecotOptions {
  // Replaces the capabilities announced after login (e.g. without MOVE and
  // UIDPLUS); empty keeps Dovecot's own list.
  std::string imap_capability;
  // An LMTP listener on 127.0.0.1 (lmtp_port()) delivering into the users' mail.
  bool lmtp = false;
  // Every IMAP session's wire traffic under directory()/rawlog/<user>/.
  bool rawlog = false;
};

class DovecotFixture {
 public:
  // Every user gets INBOX plus Sent, Drafts, Trash, Archive and Junk with
  // their special-use attributes.
  explicit DovecotFixture(std::vector<DovecotUser> users = {{"user", "secret"}}, DovecotOptions options = {});
  ~DovecotFixture();
  DovecotFixture(const DovecotFixture&) = delete;
  DovecotFixture& operator=(const DovecotFixture&) = delete;

  // False when the server did not come up; error() says why.
  [[nodiscard]] bool running() const { return running_; }
  [[nodiscard]] const std::string& error() const { return error_; }

  // Plaintext with STARTTLS offered, and implicit TLS.
  [[nodiscard]] std::uint16_t plain_port() const { return plain_port_; }
  [[nodiscard]] std::uint16_t tls_port() const { return tls_port_; }
  // 0 unless DovecotOptions::lmtp.
  [[nodiscard]] std::uint16_t lmtp_port() const { return lmtp_port_; }
  // Trust holding only the CA that issued the server's certificate
  // (names "localhost", 127.0.0.1 and ::1).
  [[nodiscard]] policy::TlsTrust trust() const;
  [[nodiscard]] const std::string& ca_pem() const { return pki_.ca().cert_pem; }

  // Puts a message straight into a user's maildir (fast, no IMAP involved).
  // `maildir_flags` are maildir info letters ("S" seen, "F" flagged, ...).
  bool deliver(std::string_view user, std::string_view mailbox, std::string_view message,
               std::string_view maildir_flags = "");
  // Creates an empty mailbox; the name is given as it is stored (modified UTF-7).
  bool create_mailbox(std::string_view user, std::string_view stored_name);

  // Runs doveadm against this server (e.g. {"fetch", "-u", "user", "uid flags", "mailbox", "INBOX"});
  // its standard output, or nullopt when it failed.
  [[nodiscard]] std::optional<std::string> doveadm(const std::vector<std::string>& args) const;

  // Waits until the server holds no session of `user`, up to `give_up`;
  // false when one is still open then. A client killed in the middle of a
  // command leaves its session to the server, which may still finish that
  // command (an APPEND whose message it had whole) before it notices the
  // closed connection: only then does the mailbox show what the client left.
  [[nodiscard]] bool wait_until_sessions_end(std::string_view user, std::chrono::milliseconds give_up) const;

  // Stops the server (connections are then refused) and starts it again on
  // the same ports with the same mail.
  void stop_server();
  bool start_server();

  [[nodiscard]] const std::filesystem::path& directory() const { return dir_; }
  // The master process; it leads the process group of the whole server.
  [[nodiscard]] int master_pid() const { return master_pid_; }

 private:
  [[nodiscard]] std::filesystem::path maildir_of(std::string_view user, std::string_view mailbox) const;
  bool wait_until_ready();
  void stop();

  policy::testing::TestPki pki_;
  std::filesystem::path dir_;
  std::uint16_t plain_port_ = 0;
  std::uint16_t tls_port_ = 0;
  std::uint16_t lmtp_port_ = 0;
  bool running_ = false;
  std::string error_;
  std::uint64_t delivered_ = 0;
  int master_pid_ = -1;
};

}  // namespace larkspine::mail::imap::testing
