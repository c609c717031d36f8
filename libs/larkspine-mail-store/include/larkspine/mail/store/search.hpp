// The local full-text index (FTS5 table message_search): what is indexed per
// message, how an entry is replaced, and how search text becomes a MATCH expression.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "larkspine/mail/core/error.hpp"
#include "larkspine/mail/core/uuid.hpp"
#include "larkspine/mail/store/handles.hpp"
#include "larkspine/mail/store/messages.hpp"

namespace larkspine::mail::store {

// The five indexed texts of one message.
struct SearchDocument {
  std::string subject;
  std::string sender;
  std::string recipients;
  std::string body;
  std::string attachment_names;
  bool operator==(const SearchDocument&) const = default;
};

[[nodiscard]] SearchDocument build_search_document(const MessageRecord& record);

// Pieces of the text between Unicode White_Space characters, in order.
[[nodiscard]] std::vector<std::string_view> split_search_terms(std::string_view text);
// The term as an FTS5 string literal (inner double quotes doubled).
[[nodiscard]] std::string quote_fts_term(std::string_view term);
// Whether the index's tokenizer finds at least one token in the term
// (a letter, a number or a private-use character).
[[nodiscard]] bool has_token_character(std::string_view term);

// `column:"term" AND column:"term" ...`; none when no term holds a token.
// Terms without a token would be empty phrases, which match nothing.
[[nodiscard]] std::optional<std::string> build_match_expression(std::string_view column, std::string_view text);
// The same without a column: each term may occur in any indexed column.
[[nodiscard]] std::optional<std::string> build_free_text_expression(std::string_view text);
// Free text, sender words and recipient words joined with " AND "; none when all are empty.
[[nodiscard]] std::optional<std::string> build_search_match(std::string_view query, std::string_view sender,
                                                            std::string_view recipient);

struct LocalSearchQuery {
  Uuid account_id;
  Uuid mailbox_id;
  std::optional<std::string> match;  // bound to "message_search MATCH ?"
  std::optional<std::int64_t> date_from;
  std::optional<std::int64_t> date_to;
  std::uint32_t limit = 50;
};

// Ids of the matching messages not deleted locally, newest received first.
// Failures: "store.search.prepare_failed", "query_failed", "row_failed", "id_unparseable".
[[nodiscard]] Result<std::vector<Uuid>> search_message_ids(const MessagesStore& store, const LocalSearchQuery& query);

// Pages of the index one merge step writes, under the database mutex: such a
// step holds it some tens of milliseconds at 100,000 messages, so no command
// waits long behind a merge. Between steps the merge pauses this long.
inline constexpr std::int64_t kSearchMergeStepPages = 128;
inline constexpr std::chrono::milliseconds kSearchMergePause{2};

// One step of merging the index's segments into one: about
// kSearchMergeStepPages pages written in one transaction under the database
// mutex. True while merging work remains. Segments written meanwhile join the
// merge. Failure: "store.search.optimize_failed".
[[nodiscard]] Result<bool> merge_search_index_step(Database& database);

// Merges the index's segments into one, for the end of a sync that wrote many
// messages: later searches read one segment per term. Runs the steps one after
// another, the mutex released between them. Failure: "store.search.optimize_failed".
[[nodiscard]] Result<void> optimize_search_index(const MessagesStore& store);

}  // namespace larkspine::mail::store
