/*
 * Builds a private Dovecot instance under a temporary directory and controls its whole life. The
 * constructor writes certificate, password file, maildirs and finally the configuration, then
 * start_server() spawns the master and polls the plaintext port until it greets. Stopping ends the
 * process group but keeps the directory, so a restart finds the same ports and mail; only the
 * destructor deletes it. Mail can be put in place through the file system and inspected through
 * doveadm, both relying on the paths written into that one configuration.
 */
#include "dovecot_fixture.hpp"

#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "larkspine/mail/policy/tied_process.hpp"
#include "larkspine/mail/policy/trust_for_testing.hpp"

namespace larkspine::mail::imap::testing {

namespace {

namespace fs = std::filesystem;
constexpr const char* kDovecot = "/usr/sbin/dovecot";

// Binding to port 0, left by the zeroed address, makes the kernel choose an unused port, which
// getsockname then reads back. The socket is closed before returning so that Dovecot can bind the
// number itself.
std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

bool write_file(const fs::path& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  return static_cast<bool>(out);
}

// Mail files belong to the user Dovecot runs mail processes as.
void give_to_dovecot(const fs::path& path) {
  // Only root can give files away. Under an ordinary account the files already belong to the user
  // that mail_user_args() names.
  if (::geteuid() != 0) return;
  const passwd* user = ::getpwnam("dovecot");
  if (user == nullptr) return;
  (void)::chown(path.c_str(), user->pw_uid, user->pw_gid);
}

// Has to name the same owner as give_to_dovecot(), or mail processes could not write the maildirs.
// Running as uid and gid 1000 gives "uid=1000 gid=1000".
std::string mail_user_args() {
  if (::geteuid() == 0) return "uid=dovecot gid=dovecot";
  return "uid=" + std::to_string(::geteuid()) + " gid=" + std::to_string(::getegid());
}

// Reads the greeting on the plaintext port: ready once it carries capabilities.
bool greets_with_capabilities(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  // One second per read, so a listener that accepts but stays silent cannot hold up the polling in
  // wait_until_ready().
  timeval timeout{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  bool ready = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    std::string seen;
    char chunk[512];
    // The marker may be split between two reads, so the search runs over everything received so
    // far instead of the last chunk.
    for (int i = 0; i < 4 && seen.find("[CAPABILITY") == std::string::npos; ++i) {
      const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) break;
      seen.append(chunk, static_cast<std::size_t>(n));
    }
    ready = seen.find("[CAPABILITY") != std::string::npos;
  }
  ::close(fd);
  return ready;
}

}  // namespace

// On a failure to create the directory dir_ stays empty and running_ false; the destructor takes
// the empty path as nothing to clean up.
DovecotFixture::DovecotFixture(std::vector<DovecotUser> users, DovecotOptions options) {
  char pattern[] = "/tmp/larkspine-dovecot-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) {
    error_ = "mkdtemp failed";
    return;
  }
  dir_ = pattern;
  // mkdtemp creates the directory for its owner alone. Server processes under other accounts must
  // be able to pass through it, hence mode 0755.
  fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                            fs::perms::others_exec);
  const auto identity = pki_.issue({});
  write_file(dir_ / "cert.pem", identity.cert_pem);
  write_file(dir_ / "key.pem", identity.key_pem);
  std::string passwd;
  // A line reads "ann:{PLAIN}ann-pw::::::". The fields after the password stay empty because uid,
  // gid and home come from the static userdb below. A colon in a name or password would shift the
  // fields.
  for (const DovecotUser& user : users) passwd += user.name + ":{PLAIN}" + user.password + "::::::\n";
  write_file(dir_ / "passwd", passwd);
  fs::create_directories(dir_ / "mail");
  give_to_dovecot(dir_ / "mail");
  for (const DovecotUser& user : users) {
    for (const char* box : {"INBOX", "Sent", "Drafts", "Trash", "Archive", "Junk"}) {
      if (std::string_view(box) != "Trash" || user.with_trash) create_mailbox(user.name, box);
    }
  }
  plain_port_ = free_port();
  // Each call releases its port again, so the kernel may hand out the same number twice; the loops
  // repeat until the ports differ.
  tls_port_ = free_port();
  while (tls_port_ == plain_port_) tls_port_ = free_port();
  if (options.lmtp) {
    lmtp_port_ = free_port();
    while (lmtp_port_ == plain_port_ || lmtp_port_ == tls_port_) lmtp_port_ = free_port();
  }

  const std::string d = dir_.string();
  std::ostringstream conf;
  // Run, state and log paths all lie in the temporary directory, which keeps this instance apart
  // from a system Dovecot and from other fixtures. first_valid_uid is lowered because Dovecot
  // otherwise rejects mail users with the low uid of a system account.
  conf << "base_dir = " << d << "/run\n"
       << "state_dir = " << d << "/state\n"
       << "log_path = " << d << "/dovecot.log\n"
       << "instance_name = " << dir_.filename().string() << "\n"
       << "listen = 127.0.0.1\n"
       << "protocols = imap" << (options.lmtp ? " lmtp" : "") << "\n"
       << "ssl = yes\n"
       << "ssl_cert = <" << d << "/cert.pem\n"
       << "ssl_key = <" << d << "/key.pem\n"
       << "ssl_dh = </usr/share/dovecot/dh.pem\n"
       << "disable_plaintext_auth = no\n"
       << "auth_mechanisms = plain login\n"
       << "auth_failure_delay = 0\n"
       << "first_valid_uid = 100\n"
       << "mail_location = maildir:" << d << "/mail/%u\n"
       << "passdb {\n  driver = passwd-file\n  args = scheme=PLAIN " << d << "/passwd\n}\n"
       << "userdb {\n  driver = static\n  args = " << mail_user_args() << " home=" << d << "/mail/%u\n}\n"
       << "namespace inbox {\n  inbox = yes\n  separator = /\n";
  // The doubled backslash yields values such as "special_use = \Sent". INBOX needs no block, as it
  // has no such attribute.
  for (const char* use : {"Sent", "Drafts", "Trash", "Archive", "Junk"}) {
    conf << "  mailbox " << use << " {\n    special_use = \\" << use << "\n  }\n";
  }
  conf << "}\n"
       << "service imap-login {\n"
       << "  inet_listener imap {\n    port = " << plain_port_ << "\n  }\n"
       << "  inet_listener imaps {\n    port = " << tls_port_ << "\n    ssl = yes\n  }\n}\n"
       << "service stats {\n  unix_listener stats-writer {\n    mode = 0666\n  }\n}\n";
  if (!options.imap_capability.empty()) {
    conf << "protocol imap {\n  imap_capability = " << options.imap_capability << "\n}\n";
  }
  if (options.lmtp) {
    conf << "lmtp_save_to_detail_mailbox = no\n"
         << "service lmtp {\n  inet_listener lmtp {\n    address = 127.0.0.1\n    port = " << lmtp_port_
         << "\n  }\n}\n";
  }
  if (options.rawlog) {
    // The directories are made up front, and handed over, because the mail process writes its log
    // into an existing directory.
    fs::create_directories(dir_ / "rawlog");
    for (const DovecotUser& user : users) {
      fs::create_directories(dir_ / "rawlog" / user.name);
      give_to_dovecot(dir_ / "rawlog");
      give_to_dovecot(dir_ / "rawlog" / user.name);
    }
    conf << "protocol imap {\n  rawlog_dir = " << d << "/rawlog/%u\n}\n";
  }
  write_file(dir_ / "dovecot.conf", conf.str());
  running_ = start_server();
}

bool DovecotFixture::start_server() {
  // In the foreground as our own child, so it ends with the test even when the
  // test aborts: the master stops its children when it gets SIGTERM.
  const std::string conf = (dir_ / "dovecot.conf").string();
  master_pid_ = policy::testing::spawn_tied_process({kDovecot, "-F", "-c", conf}, {}, SIGTERM);
  if (master_pid_ < 0) {
    error_ = "dovecot did not start";
    return false;
  }
  // On a timeout master_pid_ stays set, so the destructor still ends the slow server.
  if (!wait_until_ready()) {
    error_ = "dovecot did not become ready";
    return false;
  }
  return true;
}

void DovecotFixture::stop_server() { stop(); }

std::optional<std::string> DovecotFixture::doveadm(const std::vector<std::string>& args) const {
  std::string command = "doveadm -c '" + (dir_ / "dovecot.conf").string() + "'";
  for (const std::string& arg : args) {
    std::string quoted = "'";
    // Inside single quotes the shell takes everything literally except the quote itself, which is
    // closed, escaped and reopened: it's becomes 'it'\''s'.
    for (const char c : arg) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    command += " " + quoted + "'";
  }
  command += " 2>/dev/null";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return std::nullopt;
  std::string out;
  char chunk[4096];
  std::size_t n = 0;
  while ((n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) out.append(chunk, n);
  // A non-zero exit status discards whatever output was already read.
  if (::pclose(pipe) != 0) return std::nullopt;
  return out;
}

bool DovecotFixture::wait_until_sessions_end(std::string_view user, std::chrono::milliseconds give_up) const {
  const auto until = std::chrono::steady_clock::now() + give_up;
  for (;;) {
    // One line per session after the heading: the user name, then the protocol, its pid and address.
    if (const auto listing = doveadm({"who", "-1", std::string(user)})) {
      std::istringstream lines(*listing);
      bool open = false;
      for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string name;
        // Comparing the whole first field keeps the heading line from counting as a session.
        if (fields >> name && name == user) open = true;
      }
      if (!open) return true;
    }
    // Checked after the listing, so even a zero give_up asks the server once.
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

bool DovecotFixture::wait_until_ready() {
  // Normally ready in a fraction of a second; a loaded machine may take far longer.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < give_up) {
    if (greets_with_capabilities(plain_port_)) return true;
    int status = 0;
    // A match means the child has exited and is now reaped; its pid may be reused, so it must be
    // forgotten.
    if (::waitpid(master_pid_, &status, WNOHANG) == master_pid_) {
      master_pid_ = -1;  // it exited (a configuration error is in dovecot.log)
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

void DovecotFixture::stop() {
  // Also reached with -1, when the destructor follows stop_server() or a failed start, so the
  // callee has to accept that value.
  policy::testing::end_process_group(master_pid_);
  master_pid_ = -1;
}

DovecotFixture::~DovecotFixture() {
  if (dir_.empty()) return;
  // The server goes first, since it would otherwise keep writing into the directory being removed.
  // The error_code overload keeps removal from throwing out of a destructor.
  stop();
  std::error_code ignored;
  fs::remove_all(dir_, ignored);
}

policy::TlsTrust DovecotFixture::trust() const {
  return policy::TrustForTesting::only_anchor_for_testing(pki_.ca().cert_pem);
}

fs::path DovecotFixture::maildir_of(std::string_view user, std::string_view mailbox) const {
  // Maildir++ layout: INBOX is the user's root and other mailboxes are dotted directories in it,
  // so "Sent" of ann is mail/ann/.Sent.
  fs::path root = dir_ / "mail" / std::string(user);
  if (mailbox == "INBOX") return root;
  return root / ("." + std::string(mailbox));
}

bool DovecotFixture::create_mailbox(std::string_view user, std::string_view stored_name) {
  const fs::path root = dir_ / "mail" / std::string(user);
  const fs::path box = maildir_of(user, stored_name);
  std::error_code error;
  for (const char* sub : {"cur", "new", "tmp"}) fs::create_directories(box / sub, error);
  // The root is included because create_directories may just have made it as a parent, owned by
  // the test's user.
  for (const fs::path& path : {root, box, box / "cur", box / "new", box / "tmp"}) give_to_dovecot(path);
  return !error;
}

bool DovecotFixture::deliver(std::string_view user, std::string_view mailbox, std::string_view message,
                             std::string_view maildir_flags) {
  const fs::path box = maildir_of(user, mailbox);
  // Named as a delivery agent names its files: seconds, microseconds, pid
  // and a counter. The seconds keep the delivery order (the server numbers
  // new files by them); the microseconds are spread as real ones are. Names
  // whose only varying part is the counter written twice collide in the
  // server's file-name hash (thousands of names on a handful of values), and
  // every fresh session then pays a quadratic scan no real mailbox causes.
  const std::uint64_t microseconds = delivered_ * 654'321 % 1'000'000;
  const std::string unique = std::to_string(1700000000 + delivered_) + ".M" + std::to_string(microseconds) + "P" +
                             std::to_string(::getpid()) + "Q" + std::to_string(delivered_) + ".larkspine";
  // Advanced before the write, so a failed delivery never leaves its name to the next one.
  ++delivered_;
  // Flags are part of the name after ":2,", as in "...larkspine:2,S", and such names belong in
  // cur. The mailbox must already exist, as opening the file creates no directories.
  const fs::path target = box / "cur" / (unique + ":2," + std::string(maildir_flags));
  if (!write_file(target, message)) return false;
  give_to_dovecot(target);
  return true;
}

}  // namespace larkspine::mail::imap::testing
