#include "larkspine/mail/desktop/accounts.hpp"

#include <larkspine/mail/core/json.hpp>
#include <larkspine/mail/core/log.hpp>
#include <larkspine/mail/store/accounts.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <system_error>
#include <vector>

namespace larkspine::mail::desktop {

namespace {

constexpr std::array<std::string_view, 10> kLegacyFields = {"id",        "display_name", "email_address", "imap_host",
                                                            "imap_port", "imap_tls",     "smtp_host",     "smtp_port",
                                                            "smtp_tls",  "username"};

MailError legacy_failure(std::string_view diagnostic) { return storage_failure_error(diagnostic); }

std::expected<store::LegacyAccountV1, json::Error> decode_legacy_account(const json::Json& value) {
  auto record = json::ObjectReader::open(value, kLegacyFields, "LegacyAccountV1");
  if (!record) return std::unexpected(record.error());
  store::LegacyAccountV1 account;
  std::string* texts[] = {&account.id, &account.display_name, &account.email_address, &account.imap_host};
  for (std::size_t i = 0; i < 4; ++i) {
    auto text = record->required_string(kLegacyFields[i]);
    if (!text) return std::unexpected(text.error());
    *texts[i] = std::move(*text);
  }
  auto imap_port = record->required_uint<std::uint16_t>("imap_port");
  if (!imap_port) return std::unexpected(imap_port.error());
  account.imap_port = *imap_port;
  auto imap_tls = read_tls_mode(*record, "imap_tls");
  if (!imap_tls) return std::unexpected(imap_tls.error());
  account.imap_tls = *imap_tls;
  auto smtp_host = record->required_string("smtp_host");
  if (!smtp_host) return std::unexpected(smtp_host.error());
  account.smtp_host = std::move(*smtp_host);
  auto smtp_port = record->required_uint<std::uint16_t>("smtp_port");
  if (!smtp_port) return std::unexpected(smtp_port.error());
  account.smtp_port = *smtp_port;
  auto smtp_tls = read_tls_mode(*record, "smtp_tls");
  if (!smtp_tls) return std::unexpected(smtp_tls.error());
  account.smtp_tls = *smtp_tls;
  auto username = record->required_string("username");
  if (!username) return std::unexpected(username.error());
  account.username = std::move(*username);
  return account;
}

bool is_present(const std::filesystem::path& path) {
  std::error_code ec;
  (void)std::filesystem::symlink_status(path, ec);
  return !ec;
}

Result<std::string> read_whole_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  if (in) text << in.rdbuf();
  if (!in || in.bad()) {
    log::error(kAccountsLogTarget, "accounts.legacy_read_failed",
               {{"path", path.string()}, {"error", std::error_code(errno, std::generic_category()).message()}});
    return std::unexpected(legacy_failure("accounts.legacy_read_failed"));
  }
  return std::move(text).str();
}

// Reads the file's entries into `collected`, merging by id.
Result<void> collect_file(const std::filesystem::path& path, std::vector<store::LegacyAccountV1>& collected) {
  auto text = read_whole_file(path);
  if (!text) return std::unexpected(std::move(text.error()));
  auto parse_failed = [&](const json::Error& error) {
    log::error(kAccountsLogTarget, "accounts.legacy_parse_failed", {{"path", path.string()}, {"error", error}});
    return std::unexpected(legacy_failure("accounts.legacy_parse_failed"));
  };
  auto document = json::parse_strict(*text);
  if (!document) return parse_failed(document.error());
  if (!document->is_array()) return parse_failed(json::invalid_type(*document, "a sequence"));
  std::vector<store::LegacyAccountV1> entries;
  for (const auto& value : *document) {
    auto entry = decode_legacy_account(value);
    if (!entry) return parse_failed(entry.error());
    entries.push_back(std::move(*entry));
  }
  for (auto& entry : entries) {
    const auto known = std::find_if(collected.begin(), collected.end(),
                                    [&](const store::LegacyAccountV1& other) { return other.id == entry.id; });
    if (known == collected.end()) {
      collected.push_back(std::move(entry));
      continue;
    }
    if (*known == entry) continue;
    log::error(kAccountsLogTarget, "accounts.legacy_conflict", {{"account_id", entry.id}});
    return std::unexpected(legacy_failure("accounts.legacy_conflict"));
  }
  return {};
}

}  // namespace

Result<void> import_legacy_accounts(const store::AccountsStore& accounts, const std::filesystem::path& data_dir,
                                    std::int64_t now) {
  std::vector<std::filesystem::path> files;
  for (const std::string_view name : {kLegacyAccountsFile, kLegacyImportedAccountsFile}) {
    if (is_present(data_dir / name)) files.push_back(data_dir / name);
  }
  if (files.empty()) return {};

  std::vector<store::LegacyAccountV1> entries;
  for (const auto& path : files) {
    if (auto collected = collect_file(path, entries); !collected) return collected;
  }

  std::vector<store::AccountRecord> converted;
  converted.reserve(entries.size());
  for (const auto& entry : entries) {
    auto record = store::account_from_legacy(entry, now);
    if (!record) return std::unexpected(std::move(record.error()));
    converted.push_back(std::move(*record));
  }

  auto inserted = store::insert_legacy_accounts(accounts, std::move(entries), now);
  if (!inserted) return std::unexpected(std::move(inserted.error()));
  if (*inserted > 0)
    log::info(kAccountsLogTarget, "accounts.legacy_imported", {{"imported", std::to_string(*inserted)}});

  // Accounts that were stored already are compared too: a stored account that
  // differs from its legacy entry fails the import.
  for (const auto& record : converted) {
    auto stored = store::get_account(accounts, record.id);
    if (!stored) return std::unexpected(std::move(stored.error()));
    if (account_view(*stored) != account_view(record)) {
      log::error(kAccountsLogTarget, "accounts.legacy_readback_mismatch", {{"account_id", record.id.to_string()}});
      return std::unexpected(legacy_failure("accounts.legacy_readback_mismatch"));
    }
  }

  for (const auto& path : files) {
    std::error_code ec;
    std::filesystem::remove(path, ec);
    if (ec) {
      log::error(kAccountsLogTarget, "accounts.legacy_delete_failed",
                 {{"path", path.string()}, {"error", ec.message()}});
      return std::unexpected(legacy_failure("accounts.legacy_delete_failed"));
    }
  }
  return {};
}

}  // namespace larkspine::mail::desktop
