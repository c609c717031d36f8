/*
 * Keeps a full-text entry for each indexed message in message_search and answers searches from it.
 * index_message replaces an entry, with texts of the kind build_search_document gathers from a
 * record. For a search, typed text is split at white space, terms without token characters are
 * dropped, and the rest are quoted and joined into an FTS5 MATCH expression, which
 * search_message_ids places in a query over messages. An entry has the rowid of its message, and
 * both replacement and search depend on that. merge_search_index_step and optimize_search_index
 * compact the index in separately locked steps.
 */
#include "larkspine/mail/store/search.hpp"

#include <sqlite3.h>
#include <unicode/uchar.h>

#include <thread>

#include <larkspine/mail/core/text.hpp>

#include "search/index.hpp"
#include "search/settings.hpp"
#include "sql/statement.hpp"
#include "sql/statement_cache.hpp"
#include "sql/store_errors.hpp"

namespace larkspine::mail::store {
namespace {

constexpr std::string_view kArea = "search";

MailError logged(std::string_view word, const SqlError& error) {
  return detail::logged_store_failure(detail::kTargetSearch, kArea, word, error);
}

// The unicode61 tokenizer's default token classes: L*, N* and Co.
bool is_token_character(UChar32 cp) {
  switch (u_charType(cp)) {
    case U_UPPERCASE_LETTER:
    case U_LOWERCASE_LETTER:
    case U_TITLECASE_LETTER:
    case U_MODIFIER_LETTER:
    case U_OTHER_LETTER:
    case U_DECIMAL_DIGIT_NUMBER:
    case U_LETTER_NUMBER:
    case U_OTHER_NUMBER:
    case U_PRIVATE_USE_CHAR:
      return true;
    // Punctuation, symbols and combining marks end up here, so a term such as `++` has no token
    // character.
    default:
      return false;
  }
}

// Appends to what `out` already holds, so successive calls build one conjunction. The column
// prefix is repeated for each term because an FTS5 column filter covers only the phrase after it:
// sender `ann lee` gives `sender:"ann" AND sender:"lee"`.
void join_terms(std::string& out, std::string_view column, std::string_view text) {
  for (const auto term : split_search_terms(text)) {
    // Such a term would become a phrase without tokens; skipping it leaves the result to the other
    // terms.
    if (!has_token_character(term)) continue;
    if (!out.empty()) out += " AND ";
    if (!column.empty()) {
      out += column;
      out += ':';
    }
    out += quote_fts_term(term);
  }
}

std::string joined_names(const std::vector<MailboxAddress>& to, const std::vector<MailboxAddress>& cc,
                         const std::vector<MailboxAddress>& bcc) {
  std::string out;
  for (const auto* list : {&to, &cc, &bcc}) {
    for (const auto& address : *list) {
      // The space keeps the last word of one name and the first of the next as separate tokens.
      if (!out.empty()) out += ' ';
      out += address.canonical_display;
    }
  }
  return out;
}

}  // namespace

// Parts the record lacks become empty strings. attachment_names is not filled here.
SearchDocument build_search_document(const MessageRecord& record) {
  SearchDocument document;
  document.subject = record.subject.value_or(std::string());
  if (record.sender) document.sender = record.sender->canonical_display;
  document.recipients = joined_names(record.recipients.to, record.recipients.cc, record.recipients.bcc);
  if (record.body && record.body->text) document.body = *record.body->text;
  return document;
}

// Deletes the old entry, then inserts the new one; the texts come from `document`, and `record`
// gives only the account and mailbox ids. An "index_failed" result comes after the delete has run,
// so the caller must roll back to keep the old entry.
Result<void> index_message(const LockedConnection& conn, const Uuid& row_id, const MessageRecord& record,
                           const SearchDocument& document) {
  // Bound in place: the texts outlive the statements.
  const std::string id = row_id.to_string();
  const std::string account_text = record.account_id.to_string();
  const std::string mailbox_text = record.mailbox_id.to_string();
  // The entry shares the message row's rowid, so that it is replaced by a rowid
  // lookup: message_id is UNINDEXED, and a delete by it would scan the whole index.
  std::optional<std::int64_t> rowid;
  {
    auto stmt = conn.statements().acquire("SELECT rowid FROM messages WHERE id = ?1");
    if (!stmt) return std::unexpected(logged("clear_failed", stmt.error()));
    if (auto b = stmt->bind_text_in_place(1, id); !b) return std::unexpected(logged("clear_failed", b.error()));
    auto row = stmt->step();
    if (!row) return std::unexpected(logged("clear_failed", row.error()));
    // Without a message row, rowid stays empty: the delete then searches by message_id, and the
    // insert leaves the choice of rowid to SQLite.
    if (*row) {
      auto value = stmt->column_int64(0);
      if (!value) return std::unexpected(logged("clear_failed", value.error()));
      rowid = *value;
    }
  }
  {
    // The rowid form still compares message_id, so an entry of another message at that rowid is
    // not deleted. The numbered parameters let ?1 be the id in both forms.
    auto stmt = conn.statements().acquire(rowid ? "DELETE FROM message_search WHERE rowid = ?2 AND message_id = ?1"
                                                : "DELETE FROM message_search WHERE message_id = ?1");
    if (!stmt) return std::unexpected(logged("clear_failed", stmt.error()));
    if (auto b = stmt->bind_text_in_place(1, id); !b) return std::unexpected(logged("clear_failed", b.error()));
    if (rowid) {
      if (auto b = stmt->bind_int64(2, *rowid); !b) return std::unexpected(logged("clear_failed", b.error()));
    }
    if (auto ran = stmt->run(); !ran) return std::unexpected(logged("clear_failed", ran.error()));
  }
  auto stmt = conn.statements().acquire(
      "INSERT INTO message_search (rowid, message_id, account_id, mailbox_id, subject, "
      "sender, recipients, body, attachment_names) VALUES (?9, ?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
  if (!stmt) return std::unexpected(logged("index_failed", stmt.error()));
  const SqlResult<void> binds[] = {
      stmt->bind_text_in_place(1, id),
      stmt->bind_text_in_place(2, account_text),
      stmt->bind_text_in_place(3, mailbox_text),
      stmt->bind_text_in_place(4, document.subject),
      stmt->bind_text_in_place(5, document.sender),
      stmt->bind_text_in_place(6, document.recipients),
      stmt->bind_text_in_place(7, document.body),
      stmt->bind_text_in_place(8, document.attachment_names),
      stmt->bind_optional_int64(9, rowid),
  };
  // All nine binds have been attempted by now; the first failure in parameter order is the one
  // reported.
  for (const auto& b : binds) {
    if (!b) return std::unexpected(logged("index_failed", b.error()));
  }
  if (auto ran = stmt->run(); !ran) return std::unexpected(logged("index_failed", ran.error()));
  return {};
}

namespace detail {

void apply_search_settings(const LockedConnection& conn) noexcept {
  if (conn.search_settings_checked()) return;
  // Set before the work, so that a connection tries only once even if a step below fails.
  conn.search_settings_checked() = true;
  for (const SearchSetting& setting : kSearchSettings) {
    auto read = Statement::prepare(conn.get(), "SELECT v FROM message_search_config WHERE k = ?1");
    if (!read || !read->bind_text(1, setting.name)) return;
    auto row = read->step();
    if (!row) return;
    // A setting without a row, or whose stored value differs or cannot be read, is written below;
    // a match skips the write.
    if (*row) {
      auto stored = read->column_int64(0);
      if (stored && *stored == setting.value) continue;
    }
    // FTS5 takes a configuration command as an insert into the column named after the table, with
    // the value in rank.
    auto write = Statement::prepare(conn.get(), "INSERT INTO message_search (message_search, rank) VALUES (?1, ?2)");
    if (!write || !write->bind_text(1, setting.name) || !write->bind_int64(2, setting.value)) return;
    if (!write->run()) return;
  }
}

}  // namespace detail

// Holds the database lock for this one step. True means the step still found work, so the caller
// should call again.
Result<bool> merge_search_index_step(Database& database) {
  LockedConnection conn = database.lock();
  // A negative page count makes every segment eligible, whatever its level:
  // repeated until it changes less than two rows, it leaves one segment, as
  // 'optimize' does, but each step writes only about that many pages.
  auto stmt = conn.statements().acquire("INSERT INTO message_search (message_search, rank) VALUES ('merge', ?1)");
  if (!stmt) return std::unexpected(logged("optimize_failed", stmt.error()));
  if (auto b = stmt->bind_int64(1, -kSearchMergeStepPages); !b) {
    return std::unexpected(logged("optimize_failed", b.error()));
  }
  // The counter is cumulative for the connection, so only the difference across the run, taken
  // under the lock, belongs to this step.
  const sqlite3_int64 before = sqlite3_total_changes64(conn.get());
  if (auto ran = stmt->run(); !ran) return std::unexpected(logged("optimize_failed", ran.error()));
  // The INSERT itself can count as one change, so a difference of 0 or 1 means that nothing was
  // merged.
  return sqlite3_total_changes64(conn.get()) - before >= 2;
}

// Each step locks and unlocks by itself, and the pause falls while the mutex is free, so other
// commands can run in between. The loop ends at the first step that finds nothing to merge, or at
// the first error.
Result<void> optimize_search_index(const MessagesStore& store) {
  for (;;) {
    auto more = merge_search_index_step(*store.db);
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) return {};
    // The mutex is not handed on in order: without a pause this loop would
    // take it back before a waiting command woke.
    std::this_thread::sleep_for(kSearchMergePause);
  }
}

// The terms are views into `text`, which must outlive them. Runs of white space give no empty
// terms: in `ab  c` the first space closes `ab` and moves start to 3, the second finds here equal
// to start and adds nothing, and the tail `c` is added after the loop.
std::vector<std::string_view> split_search_terms(std::string_view text) {
  std::vector<std::string_view> terms;
  std::size_t start = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t here = pos;
    const Utf8Char decoded = decode_utf8_char(text, pos);
    pos += decoded.length;
    if (is_white_space(decoded.code_point)) {
      if (here > start) terms.push_back(text.substr(start, here - start));
      start = pos;
    }
  }
  if (text.size() > start) terms.push_back(text.substr(start));
  return terms;
}

// Inside quotes, FTS5 reads words such as AND or NOT and signs such as `*` as plain text. A quote
// in the term is doubled, so `a"b` becomes `"a""b"`.
std::string quote_fts_term(std::string_view term) {
  std::string out;
  out.reserve(term.size() + 2);
  out += '"';
  for (const char c : term) {
    out += c;
    if (c == '"') out += '"';
  }
  out += '"';
  return out;
}

bool has_token_character(std::string_view term) {
  for (std::size_t pos = 0; pos < term.size();) {
    const Utf8Char decoded = decode_utf8_char(term, pos);
    pos += decoded.length;
    // Malformed bytes are passed over and do not count, whatever code point the decoder gives for
    // them.
    if (decoded.well_formed && is_token_character(static_cast<UChar32>(decoded.code_point))) return true;
  }
  return false;
}

// Gives nullopt when no term is left, as for `- !`, so that no empty expression reaches MATCH. An
// empty `column` leaves the terms unrestricted.
std::optional<std::string> build_match_expression(std::string_view column, std::string_view text) {
  std::string out;
  join_terms(out, column, text);
  if (out.empty()) return std::nullopt;
  return out;
}

std::optional<std::string> build_free_text_expression(std::string_view text) {
  return build_match_expression({}, text);
}

// Every term of all three inputs must match. Query `invoice`, sender `ann` and a blank recipient
// give `"invoice" AND sender:"ann"`.
std::optional<std::string> build_search_match(std::string_view query, std::string_view sender,
                                              std::string_view recipient) {
  std::string out;
  join_terms(out, {}, query);
  join_terms(out, "sender", sender);
  join_terms(out, "recipients", recipient);
  if (out.empty()) return std::nullopt;
  return out;
}

Result<std::vector<Uuid>> search_message_ids(const MessagesStore& store, const LocalSearchQuery& query) {
  std::string sql = "SELECT m.id FROM messages m WHERE m.account_id = ?1 AND m.deleted_at IS NULL";
  int next = 2;
  // Numbers are handed out in the order the clauses are appended, and the binds below must follow
  // the same order and conditions. With a match and only date_to: ?1 account, ?2 match, ?3
  // mailbox, ?4 date_to, ?5 limit, ?6 offset.
  auto param = [&next]() { return "?" + std::to_string(next++); };
  // Index entries share their message's rowid (index_message): matching by rowid
  // reads only the full-text index, never the stored copies of the texts.
  if (query.match)
    sql += " AND m.rowid IN (SELECT rowid FROM message_search WHERE message_search MATCH " + param() + ")";
  sql += " AND m.mailbox_id = " + param();
  if (query.date_from) sql += " AND m.date_received >= " + param();
  if (query.date_to) sql += " AND m.date_received <= " + param();
  // The id breaks ties between equal dates, so that the limit cuts the list at a definite place.
  sql += " ORDER BY m.date_received DESC, m.id LIMIT " + param();
  sql += " OFFSET " + param();

  LockedConnection conn = store.db->lock();
  auto stmt = Statement::prepare(conn.get(), sql);
  if (!stmt) return std::unexpected(logged("prepare_failed", stmt.error()));
  int index = 1;
  std::vector<SqlResult<void>> binds;
  // to_string() gives a temporary that is gone after this statement, so the in-place binding of
  // index_message would not do here.
  binds.push_back(stmt->bind_text(index++, query.account_id.to_string()));
  if (query.match) binds.push_back(stmt->bind_text(index++, *query.match));
  binds.push_back(stmt->bind_text(index++, query.mailbox_id.to_string()));
  if (query.date_from) binds.push_back(stmt->bind_int64(index++, *query.date_from));
  if (query.date_to) binds.push_back(stmt->bind_int64(index++, *query.date_to));
  binds.push_back(stmt->bind_int64(index++, query.limit));
  binds.push_back(stmt->bind_int64(index++, 0));
  for (const auto& b : binds) {
    if (!b) return std::unexpected(logged("query_failed", b.error()));
  }
  std::vector<Uuid> ids;
  for (;;) {
    auto more = stmt->step();
    if (!more) return std::unexpected(logged("row_failed", more.error()));
    if (!*more) break;
    auto text = stmt->column_text(0);
    if (!text) return std::unexpected(logged("row_failed", text.error()));
    auto id = parse_uuid(*text);
    // One unreadable id fails the whole search; the ids collected so far are dropped.
    if (!id) return std::unexpected(detail::store_failure(kArea, "id_unparseable"));
    ids.push_back(*id);
  }
  return ids;
}

}  // namespace larkspine::mail::store
