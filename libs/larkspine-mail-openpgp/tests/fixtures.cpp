/*
 * Gives the tests their inputs: fixture bytes from the source tree, certificates built from them,
 * addresses, times, and a temporary home in which real gpg commands run. The loaders stack up:
 * our_identity calls load_cert, which calls read_fixture, and a failure at any of those steps
 * throws, so a test stops there instead of going on with bad data. A GpgHome owns its directory
 * from constructor to destructor, and paths returned by write are valid just as long.
 */
#include "fixtures.hpp"

#include <stdlib.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include <larkspine/mail/openpgp/certificate.hpp>

namespace larkspine::mail::openpgp::testing {

std::vector<std::uint8_t> read_fixture(const std::string& name) {
  std::ifstream in(std::filesystem::path(LARKSPINE_SOURCE_DIR) / "libs/larkspine-mail-openpgp/tests/data" / name,
                   std::ios::binary);
  if (!in) throw std::runtime_error("missing fixture " + name);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

std::string read_fixture_text(const std::string& name) {
  const auto bytes = read_fixture(name);
  return std::string(bytes.begin(), bytes.end());
}

std::string read_file_text(const std::filesystem::path& path) {
  // Unlike read_fixture, a path that cannot be opened gives an empty string here, not an
  // exception.
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::uint8_t> bytes_of(std::string_view text) {
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

Certificate load_cert(const std::string& name) {
  const auto bytes = read_fixture(name);
  // The file name picks the importer: "ours.sec.asc" contains ".sec." and is read as a private
  // key, "alice.pub.asc" does not and is read as a public certificate. A new secret fixture must
  // keep that infix.
  auto cert = name.find(".sec.") != std::string::npos ? import_private_key(bytes) : import_certificate(bytes);
  if (!cert) throw std::runtime_error("fixture " + name + " did not import: " + diagnostic_of(cert.error()));
  return std::move(*cert);
}

Certificate our_identity() {
  const std::string pass = "ours-pass";
  auto unlocked = unlock_secret_keys(load_cert("ours.sec.asc"), bytes_of(pass));
  if (!unlocked) throw std::runtime_error("ours did not unlock");
  return std::move(*unlocked);
}

MailboxAddress address(const std::string& local, const std::string& domain, std::optional<std::string> display) {
  return new_mailbox_address(std::move(display), local, domain);
}

std::string diagnostic_of(const MailError& error) { return error.diagnostic.value_or("<none>"); }

ReferenceTime at(std::int64_t unix_seconds) { return ReferenceTime(std::chrono::seconds(unix_seconds)); }

GpgHome::GpgHome() {
  // mkdtemp overwrites the six X characters in place, so the template has to be a mutable string;
  // afterwards it holds the real path.
  std::string templ = (std::filesystem::temp_directory_path() / "larkspine-gpg-XXXXXX").string();
  if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  dir_ = templ;
}

GpgHome::~GpgHome() {
  // The agent is stopped before its home is deleted, as it keeps sockets there. Both steps are
  // best effort: the exit status is dropped, and the error_code overload of remove_all reports
  // instead of throwing out of a destructor.
  const std::string kill = "gpgconf --homedir '" + dir_.string() + "' --kill all >/dev/null 2>&1";
  [[maybe_unused]] const int rc = std::system(kill.c_str());
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

int GpgHome::run(const std::string& args, std::string* output) const {
  // The shell splits args as written, so callers quote whatever needs it. Loopback pinentry lets a
  // passphrase come from the arguments, with no prompt to wait on.
  const std::string command =
      "gpg --homedir '" + dir_.string() + "' --batch --no-tty --pinentry-mode loopback " + args + " 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return -1;
  std::array<char, 4096> buffer{};
  std::string text;
  std::size_t n = 0;
  while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) text.append(buffer.data(), n);
  // The pipe is read to its end first, so gpg can finish writing before its status is collected.
  const int status = ::pclose(pipe);
  if (output != nullptr) *output = std::move(text);
  // A gpg ended by a signal gives -1, the same as a failed popen, though in the latter case output
  // is left untouched.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::filesystem::path GpgHome::write(const std::string& name, std::span<const std::uint8_t> bytes) const {
  const auto path = dir_ / name;
  // The stream closes on return, which flushes it, so gpg can read the returned path at once. An
  // existing file of that name is replaced.
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return path;
}

}  // namespace larkspine::mail::openpgp::testing
