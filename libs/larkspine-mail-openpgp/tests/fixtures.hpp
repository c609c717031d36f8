#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <larkspine/mail/core/address.hpp>
#include <larkspine/mail/openpgp/certificate.hpp>

namespace larkspine::mail::openpgp::testing {

std::vector<std::uint8_t> read_fixture(const std::string& name);
std::string read_fixture_text(const std::string& name);
std::string read_file_text(const std::filesystem::path& path);
std::vector<std::uint8_t> bytes_of(std::string_view text);
Certificate load_cert(const std::string& name);
// Imports and unlocks "ours" (passphrase "ours-pass").
Certificate our_identity();
MailboxAddress address(const std::string& local, const std::string& domain,
                       std::optional<std::string> display = std::nullopt);
std::string diagnostic_of(const MailError& error);
ReferenceTime at(std::int64_t unix_seconds);

// A throwaway GnuPG home; the agent is stopped and the directory removed on destruction.
class GpgHome {
 public:
  GpgHome();
  ~GpgHome();
  GpgHome(const GpgHome&) = delete;
  GpgHome& operator=(const GpgHome&) = delete;
  const std::filesystem::path& dir() const { return dir_; }
  // Runs gpg with the given arguments; returns exit status, with standard output and error captured.
  int run(const std::string& args, std::string* output = nullptr) const;
  std::filesystem::path write(const std::string& name, std::span<const std::uint8_t> bytes) const;

 private:
  std::filesystem::path dir_;
};

}  // namespace larkspine::mail::openpgp::testing
