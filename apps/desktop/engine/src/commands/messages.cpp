#include "larkspine/mail/desktop/commands/messages.hpp"

#include <larkspine/mail/core/log.hpp>
#include <larkspine/mail/core/text.hpp>
#include <larkspine/mail/desktop/accounts.hpp>
#include <larkspine/mail/desktop/log_targets.hpp>
#include <larkspine/mail/desktop/mailbox_cache.hpp>
#include <larkspine/mail/desktop/state.hpp>
#include <larkspine/mail/imap/validate.hpp>
#include <larkspine/mail/store/search.hpp>

#include <array>

#include "usecases/with_account.hpp"
#include "handlers.hpp"
#include "imap_ops/listing.hpp"
#include "imap_ops/sync.hpp"
#include "cache/summaries.hpp"

namespace larkspine::mail::desktop::commands {

namespace {

using Summaries = std::vector<MessageSummaryWire>;

bool cache_may_answer(const MailError& error) {
  return error.retryable == RetryClass::Transient || error.retryable == RetryClass::AfterDelay;
}

// The stored messages of the mailbox matching the query and filters; none
// when the mailbox is not known to the store.
Result<std::optional<Summaries>> search_local_index(state::AppState& state, const Uuid& account_id,
                                                    std::string_view mailbox, std::string_view query,
                                                    const SearchFilters& filters, std::uint32_t limit) {
  auto row = resolve_cached_mailbox(state.mailboxes, account_id, mailbox);
  if (!row) return std::optional<Summaries>{};
  const std::string_view sender = filters.sender ? trim_white_space(*filters.sender) : std::string_view();
  const std::string_view recipient = filters.recipient ? trim_white_space(*filters.recipient) : std::string_view();
  const std::string_view words = trim_white_space(query);
  if (words.empty() && sender.empty() && recipient.empty() && !filters.date_from && !filters.date_to) {
    return std::optional<Summaries>{Summaries{}};
  }
  // Every term is a quoted FTS5 string bound as one parameter; no input reaches the SQL text.
  store::LocalSearchQuery search{
      account_id,        row->id,         store::build_search_match(words, sender, recipient),
      filters.date_from, filters.date_to, limit};
  const bool has_words = !words.empty() || !sender.empty() || !recipient.empty();
  // Words without a token match nothing.
  if (has_words && !search.match) return std::optional<Summaries>{Summaries{}};
  auto ids = store::search_message_ids(state.messages, search);
  if (!ids) {
    log::warn(kCommandsLogTarget, "messages_search.local_index_failed",
              {{"error", ids.error().diagnostic.value_or("")}});
    return std::unexpected(std::move(ids.error()));
  }
  Summaries summaries;
  for (const Uuid& id : *ids) {
    auto record = store::get_message(state.messages, id);
    if (!record) {
      log::warn(kMessageCacheLogTarget, "message_cache.search_row_missing",
                {{"error", record.error().diagnostic.value_or("")}});
      continue;
    }
    summaries.push_back(summary_from_record(*record, row->uid_validity.value_or(0)));
  }
  return std::optional<Summaries>{std::move(summaries)};
}

}  // namespace

asio::awaitable<Result<Summaries>> messages_list(CommandContext& context, MailboxListingInput input) {
  auto& state = context.state;
  auto loaded = with_account(state, input.account_id, SecretFailure::WithDriftCheck);
  if (!loaded) co_return std::unexpected(std::move(loaded.error()));
  auto listed = co_await mail_ops::list_server_messages(loaded->take_imap_login(), context.engine.server_trust().imap,
                                                        input.mailbox, input.limit);
  if (listed) co_return std::move(*listed);
  if (cache_may_answer(listed.error())) {
    auto cached = cached_message_summaries(state.messages, state.mailboxes, loaded->id, input.mailbox, input.limit);
    if (cached && !cached->empty()) {
      log::info(kCommandsLogTarget, "messages_list.served_from_cache", {{"mailbox", input.mailbox}});
      co_return std::move(*cached);
    }
  }
  co_return std::unexpected(provider_drift_warning(loaded->account, std::move(listed.error())));
}

asio::awaitable<Result<Summaries>> messages_search(CommandContext& context, MessagesSearchInput input) {
  auto& state = context.state;
  const MailboxListingInput& listing = input.listing;
  auto loaded = with_account(state, listing.account_id);
  if (!loaded) co_return std::unexpected(std::move(loaded.error()));

  if (input.filters.any()) {
    auto found = search_local_index(state, loaded->id, listing.mailbox, input.query, input.filters, listing.limit);
    if (!found) co_return std::unexpected(std::move(found.error()));
    co_return found->value_or(Summaries{});
  }

  auto login = loaded->take_imap_login();
  const auto trust = context.engine.server_trust().imap;
  if (trim_white_space(input.query).empty()) {
    co_return co_await mail_ops::list_server_messages(std::move(login), trust, listing.mailbox, listing.limit);
  }
  // A refused query fails before any connection, so no fallback can hide it.
  if (auto valid = imap::validate_search_text(input.query); !valid) co_return std::unexpected(std::move(valid.error()));

  auto found =
      co_await mail_ops::search_server_messages(std::move(login), trust, listing.mailbox, input.query, listing.limit);
  if (found) co_return std::move(*found);
  if (cache_may_answer(found.error())) {
    auto local = search_local_index(state, loaded->id, listing.mailbox, input.query, {}, listing.limit);
    if (local && *local && !(*local)->empty()) {
      log::info(kCommandsLogTarget, "messages_search.served_from_local_index");
      co_return std::move(**local);
    }
  }
  co_return std::unexpected(provider_drift_warning(loaded->account, std::move(found.error())));
}

asio::awaitable<Result<MailboxSyncResult>> mailbox_sync(CommandContext& context, MailboxListingInput input) {
  auto& state = context.state;
  auto loaded = with_account(state, input.account_id, SecretFailure::WithDriftCheck);
  if (!loaded) co_return std::unexpected(std::move(loaded.error()));
  co_return co_await mail_ops::sync_mailbox(state, context.engine.server_trust(), loaded->account,
                                            std::move(loaded->secret), input.mailbox, input.limit,
                                            context.engine.clock().unix_seconds());
}

namespace handlers {

namespace {

std::expected<MailboxListingInput, std::string> read_listing(Args& args, std::uint32_t default_limit) {
  auto account_id = args.text("accountId");
  if (!account_id) return std::unexpected(account_id.error());
  auto mailbox = args.optional_text("mailbox");
  if (!mailbox) return std::unexpected(mailbox.error());
  auto limit = args.optional_u32("limit");
  if (!limit) return std::unexpected(limit.error());
  return MailboxListingInput{std::move(*account_id), mailbox->value_or("INBOX"), listing_limit(*limit, default_limit)};
}

constexpr std::array<std::string_view, 4> kFilterFields = {"sender", "recipient", "dateFrom", "dateTo"};

std::expected<SearchFilters, std::string> read_filters(Args& args) {
  auto value = args.value("filters");
  if (!value) return SearchFilters{};  // absent or null
  if (!(*value)->is_object()) {
    return std::unexpected(args.invalid(
        "filters", "invalid type: " + std::string(json::type_name(**value)) + ", expected struct SearchFiltersWire"));
  }
  auto record = json::ObjectReader::open(**value, kFilterFields, "SearchFiltersWire");
  if (!record) return std::unexpected(args.invalid("filters", record.error()));
  SearchFilters filters;
  auto sender = record->optional_string("sender");
  if (!sender) return std::unexpected(args.invalid("filters", sender.error()));
  auto recipient = record->optional_string("recipient");
  if (!recipient) return std::unexpected(args.invalid("filters", recipient.error()));
  auto date_from = record->optional_int<std::int64_t>("dateFrom");
  if (!date_from) return std::unexpected(args.invalid("filters", date_from.error()));
  auto date_to = record->optional_int<std::int64_t>("dateTo");
  if (!date_to) return std::unexpected(args.invalid("filters", date_to.error()));
  return SearchFilters{std::move(*sender), std::move(*recipient), *date_from, *date_to};
}

}  // namespace

Decoded messages_list(Args& args) {
  auto input = read_listing(args, 50);
  if (!input) return std::unexpected(input.error());
  return make_task_body(commands::messages_list, std::move(*input), summaries_to_json);
}

Decoded mailbox_sync(Args& args) {
  auto input = read_listing(args, 100);
  if (!input) return std::unexpected(input.error());
  return make_task_body(commands::mailbox_sync, std::move(*input), mailbox_sync_result_to_json);
}

Decoded messages_search(Args& args) {
  auto listing = read_listing(args, 50);
  if (!listing) return std::unexpected(listing.error());
  auto query = args.text("query");
  if (!query) return std::unexpected(query.error());
  auto filters = read_filters(args);
  if (!filters) return std::unexpected(filters.error());
  return make_task_body(commands::messages_search,
                        MessagesSearchInput{std::move(*listing), std::move(*query), std::move(*filters)},
                        summaries_to_json);
}

}  // namespace handlers
}  // namespace larkspine::mail::desktop::commands
