/*
 * Turns the header blocks of one server mailbox into sorted summaries, for the newest messages or
 * for the hits of a text search. Both paths run as a callback inside a shared wrapper that opens
 * the session and selects the mailbox first, since the UIDs they use belong to that selection.
 * Each path narrows the UIDs to fetch, has the headers parsed and sorted, and then cuts the list
 * to the limit. The first error ends the call and is returned in place of a listing.
 */
#include "imap_ops/listing.hpp"

#include <larkspine/mail/imap/operations.hpp>
#include <larkspine/mail/imap/session.hpp>

#include <larkspine/mail/mime/parse.hpp>

#include <algorithm>
#include <functional>
#include <set>

#include "imap_ops/server_checks.hpp"
#include "imap_ops/session.hpp"

namespace larkspine::mail::desktop {

std::vector<MessageSummary> parse_fetched_summaries(std::vector<imap::FetchedMetadata> items,
                                                    std::uint32_t uid_validity) {
  std::vector<MessageSummary> summaries;
  summaries.reserve(items.size());
  for (imap::FetchedMetadata& item : items) {
    MessageSummary summary;
    summary.uid = item.uid;
    summary.uid_validity = uid_validity;
    summary.size_bytes = item.size;
    summary.seen = item.flags.seen;
    summary.flagged = item.flags.flagged;
    summary.answered = item.flags.answered;
    summary.draft = item.flags.draft;
    summary.deleted = item.flags.deleted;
    // A header that fails to parse still yields a summary, with its UID, size and flags, so the
    // message stays in the list. It takes the server's internal date, which keeps it near its
    // place in the sort.
    auto parsed = mime::parse_message(std::string_view(item.header));
    if (!parsed) {
      summary.unreadable = true;
      summary.date_unix = item.internal_date;
      summaries.push_back(std::move(summary));
      continue;
    }
    summary.subject = std::move(parsed->subject);
    summary.message_id = std::move(parsed->message_id);
    if (!parsed->from.empty()) {
      summary.from = parsed->from.front().canonical_display;
    } else if (parsed->sender) {
      summary.from = parsed->sender->canonical_display;
    }
    for (const MailboxAddress& address : parsed->to) summary.to.push_back(address.canonical_display);
    // Without a readable date the field stays empty; the internal date is not used here, so the
    // message sorts as 0, behind those dated after 1970.
    if (parsed->date) summary.date_unix = parsed->date->to_unix_seconds();
    // Inline parts, such as pictures shown in the body, do not count as attachments.
    summary.has_attachments = std::any_of(parsed->attachments.begin(), parsed->attachments.end(),
                                          [](const mime::ParsedAttachment& a) { return !a.inline_; });
    summaries.push_back(std::move(summary));
  }
  // The UID breaks ties between equal dates, so the order does not depend on how the server
  // ordered its answer.
  std::stable_sort(summaries.begin(), summaries.end(), [](const MessageSummary& a, const MessageSummary& b) {
    const std::int64_t date_a = a.date_unix.value_or(0);
    const std::int64_t date_b = b.date_unix.value_or(0);
    if (date_a != date_b) return date_a > date_b;
    return a.uid > b.uid;
  });
  return summaries;
}

namespace imap_ops {

namespace {

using Summaries = std::vector<MessageSummary>;

// Selects the mailbox in a session of its own and runs `work` there; the
// summaries it gives come with the SELECT's UIDVALIDITY.
asio::awaitable<Result<ServerListing>> in_selected_mailbox(
    policy::ServerLogin& login, policy::TlsTrust& trust, std::string& mailbox,
    std::function<asio::awaitable<Result<Summaries>>(imap::ImapSession&, const imap::MailboxStatus&)> work) {
  // The lambda and `work` hold references across suspensions. They stay valid because this
  // coroutine's frame, and that of the caller awaiting it, live until the session ends.
  co_return co_await with_session<ServerListing>(
      login, trust, [&](imap::ImapSession& session) -> asio::awaitable<Result<ServerListing>> {
        auto status = co_await imap::select_mailbox(session, mailbox);
        if (!status) co_return std::unexpected(std::move(status.error()));
        auto summaries = co_await work(session, *status);
        if (!summaries) co_return std::unexpected(std::move(summaries.error()));
        co_return ServerListing{status->uid_validity, std::move(*summaries)};
      });
}

}  // namespace

std::uint32_t listing_window_start(std::uint32_t uid_next, std::uint32_t limit) {
  // The product is taken in 64 bits so that a large limit cannot wrap. A limit of 100 gives a
  // window of 400, so UIDNEXT 1001 starts at 601; a limit of 10 gives 40, raised to 50.
  const std::uint64_t window = std::clamp<std::uint64_t>(std::uint64_t{limit} * 4, 50, 2000);
  // Keeps the unsigned subtraction below from wrapping. When both are equal the difference is 0,
  // which is not a valid UID, hence the max with 1.
  if (uid_next < window) return 1;
  return std::max<std::uint32_t>(1, uid_next - static_cast<std::uint32_t>(window));
}

asio::awaitable<Result<ServerListing>> list_server_messages(policy::ServerLogin login, policy::TlsTrust trust,
                                                            std::string mailbox, std::uint32_t limit) {
  co_return co_await in_selected_mailbox(
      login, trust, mailbox,
      [limit](imap::ImapSession& session, const imap::MailboxStatus& status) -> asio::awaitable<Result<Summaries>> {
        // An empty mailbox needs no fetch, and the caller still gets its UIDVALIDITY.
        if (status.exists == 0) co_return Summaries{};
        // A server without UIDNEXT in its SELECT answer: the window ends at its highest UID.
        auto uid_next = co_await imap::uid_next_of(session, status);
        if (!uid_next) co_return std::unexpected(std::move(uid_next.error()));
        auto fetched =
            co_await imap::fetch_metadata(session, listing_window_start(*uid_next, limit), std::nullopt, std::nullopt);
        if (!fetched) co_return std::unexpected(std::move(fetched.error()));
        auto summaries = parse_fetched_summaries(std::move(*fetched), status.uid_validity);
        // The window spans more UIDs than `limit`, to allow for gaps left by removed messages. The
        // cut must follow the sort, so that the oldest are dropped.
        if (summaries.size() > limit) summaries.resize(limit);
        co_return summaries;
      });
}

asio::awaitable<Result<ServerListing>> search_server_messages(policy::ServerLogin login, policy::TlsTrust trust,
                                                              std::string mailbox, std::string query,
                                                              std::uint32_t limit) {
  co_return co_await in_selected_mailbox(
      login, trust, mailbox,
      [limit, &query](imap::ImapSession& session,
                      const imap::MailboxStatus& status) -> asio::awaitable<Result<Summaries>> {
        auto found = co_await imap::search_text(session, query);
        if (!found) co_return std::unexpected(std::move(found.error()));
        // The newest `limit` distinct UIDs.
        std::set<std::uint32_t, std::greater<>> kept(found->begin(), found->end());
        while (kept.size() > limit) kept.erase(std::prev(kept.end()));
        // Also reached with a limit of 0. The fetch below dereferences both ends of the set, so it
        // must not be empty.
        if (kept.empty()) co_return Summaries{};
        // The set runs in descending order, so its last element is the lowest UID. Hits 3, 7 and 9
        // with a limit of 2 keep 9 and 7; the fetch covers 7 to 9, and message 8 is dropped
        // afterwards.
        auto fetched = co_await imap::fetch_metadata(session, *kept.rbegin(), *kept.begin(), std::nullopt);
        if (!fetched) co_return std::unexpected(std::move(fetched.error()));
        // The span may hold messages that did not match.
        std::erase_if(*fetched, [&](const imap::FetchedMetadata& item) { return !kept.contains(item.uid); });
        auto summaries = parse_fetched_summaries(std::move(*fetched), status.uid_validity);
        if (summaries.size() > limit) summaries.resize(limit);
        co_return summaries;
      });
}

}  // namespace imap_ops
}  // namespace larkspine::mail::desktop
