// The one-time move of the legacy account files into the database.

#include "larkspine/mail/desktop/model/accounts.hpp"

#include <larkspine/mail/core/json.hpp>
#include <larkspine/mail/core/log.hpp>
#include <larkspine/mail/desktop/log_targets.hpp>
#include <larkspine/mail/store/accounts.hpp>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <system_error>
#include <vector>

namespace larkspine::mail::desktop {

namespace {

MailError legacy_failure(std::string_view diagnostic) { return storage_failure_error(diagnostic); }

// Looks at the entry itself without following a symlink: a dangling link counts as present and
// then fails the import at reading instead of being passed over.
bool is_present(const std::filesystem::path& path) {
  std::error_code ec;
  (void)std::filesystem::symlink_status(path, ec);
  return !ec;
}

Result<std::string> read_whole_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  // Streaming an empty file sets the fail bit on `text`, not on `in`, so it reads as an empty
  // string and the reader decides about it; a file that did not open is caught by the test of `in`
  // below.
  if (in) text << in.rdbuf();
  if (!in || in.bad()) {
    log::error(kAccountsLogTarget, "accounts.legacy_read_failed",
               {{"path", path.string()}, {"error", std::error_code(errno, std::generic_category()).message()}});
    return std::unexpected(legacy_failure("accounts.legacy_read_failed"));
  }
  return std::move(text).str();
}

// Reads the file's entries into `collected`, merging by id.
Result<void> collect_file(const std::filesystem::path& path, LegacyAccountsReader read,
                          std::vector<store::LegacyAccountV1>& collected) {
  auto text = read_whole_file(path);
  if (!text) return std::unexpected(std::move(text.error()));
  auto parse_failed = [&](const json::Error& error) {
    log::error(kAccountsLogTarget, "accounts.legacy_parse_failed", {{"path", path.string()}, {"error", error}});
    return std::unexpected(legacy_failure("accounts.legacy_parse_failed"));
  };
  auto entries = read(*text);
  if (!entries) return parse_failed(entries.error());
  for (auto& entry : *entries) {
    const auto known = std::find_if(collected.begin(), collected.end(),
                                    [&](const store::LegacyAccountV1& other) { return other.id == entry.id; });
    if (known == collected.end()) {
      collected.push_back(std::move(entry));
      continue;
    }
    // The same account in both files is accepted if the entries are equal, and one copy is kept.
    // If they differ, neither can be preferred, and the import stops before anything is stored.
    if (*known == entry) continue;
    log::error(kAccountsLogTarget, "accounts.legacy_conflict", {{"account_id", entry.id}});
    return std::unexpected(legacy_failure("accounts.legacy_conflict"));
  }
  return {};
}

}  // namespace

// Works in stages: collect, convert, insert, read back, delete. The files go last, so a failure
// before that leaves them in place for another run, where accounts already stored are compared
// again.
Result<void> import_legacy_accounts(const store::AccountsStore& accounts, const std::filesystem::path& data_dir,
                                    std::int64_t now, LegacyAccountsReader read) {
  std::vector<std::filesystem::path> files;
  for (const std::string_view name : {kLegacyAccountsFile, kLegacyImportedAccountsFile}) {
    if (is_present(data_dir / name)) files.push_back(data_dir / name);
  }
  // The normal outcome once an import has finished, since that removed the files.
  if (files.empty()) return {};

  std::vector<store::LegacyAccountV1> entries;
  for (const auto& path : files) {
    if (auto collected = collect_file(path, read, entries); !collected) return collected;
  }

  // Converting all entries before the insert lets one bad entry fail the import with nothing
  // written. The results also serve as the expected values in the comparison below, as `entries`
  // is moved away.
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
    // Compares the account views, not the raw records, so only what a view carries has to agree.
    if (account_view(*stored) != account_view(record)) {
      log::error(kAccountsLogTarget, "accounts.legacy_readback_mismatch", {{"account_id", record.id.to_string()}});
      return std::unexpected(legacy_failure("accounts.legacy_readback_mismatch"));
    }
  }

  for (const auto& path : files) {
    std::error_code ec;
    // A file that is already gone sets no error and counts as deleted.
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
