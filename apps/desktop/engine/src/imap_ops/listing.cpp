#include "imap_ops/listing.hpp"

#include <larkspine/mail/imap/operations.hpp>
#include <larkspine/mail/imap/session.hpp>

#include <algorithm>
#include <functional>
#include <set>

#include "imap_ops/server_checks.hpp"

namespace larkspine::mail::desktop::mail_ops {

namespace {

using Summaries = std::vector<MessageSummaryWire>;

// Selects the mailbox in a session of its own and runs `work` there.
asio::awaitable<Result<Summaries>> in_selected_mailbox(
    policy::ServerLogin& login, policy::TlsTrust& trust, std::string& mailbox,
    std::function<asio::awaitable<Result<Summaries>>(imap::ImapSession&, const imap::MailboxStatus&)> work) {
  co_return co_await with_session<Summaries>(login, trust,
                                             [&](imap::ImapSession& session) -> asio::awaitable<Result<Summaries>> {
                                               auto status = co_await imap::select_mailbox(session, mailbox);
                                               if (!status) co_return std::unexpected(std::move(status.error()));
                                               co_return co_await work(session, *status);
                                             });
}

}  // namespace

std::uint32_t listing_window_start(std::uint32_t uid_next, std::uint32_t limit) {
  const std::uint64_t window = std::clamp<std::uint64_t>(std::uint64_t{limit} * 4, 50, 2000);
  if (uid_next < window) return 1;
  return std::max<std::uint32_t>(1, uid_next - static_cast<std::uint32_t>(window));
}

asio::awaitable<Result<Summaries>> list_server_messages(policy::ServerLogin login, policy::TlsTrust trust,
                                                        std::string mailbox, std::uint32_t limit) {
  co_return co_await in_selected_mailbox(
      login, trust, mailbox,
      [limit](imap::ImapSession& session, const imap::MailboxStatus& status) -> asio::awaitable<Result<Summaries>> {
        if (status.exists == 0) co_return Summaries{};
        auto fetched = co_await imap::fetch_metadata(session, listing_window_start(status.uid_next, limit),
                                                     std::nullopt, std::nullopt);
        if (!fetched) co_return std::unexpected(std::move(fetched.error()));
        auto summaries = parse_fetched_summaries(std::move(*fetched), status.uid_validity);
        if (summaries.size() > limit) summaries.resize(limit);
        co_return summaries;
      });
}

asio::awaitable<Result<Summaries>> search_server_messages(policy::ServerLogin login, policy::TlsTrust trust,
                                                          std::string mailbox, std::string query, std::uint32_t limit) {
  co_return co_await in_selected_mailbox(
      login, trust, mailbox,
      [limit, &query](imap::ImapSession& session,
                      const imap::MailboxStatus& status) -> asio::awaitable<Result<Summaries>> {
        auto found = co_await imap::search_text(session, query);
        if (!found) co_return std::unexpected(std::move(found.error()));
        // The newest `limit` distinct UIDs.
        std::set<std::uint32_t, std::greater<>> kept(found->begin(), found->end());
        while (kept.size() > limit) kept.erase(std::prev(kept.end()));
        if (kept.empty()) co_return Summaries{};
        auto fetched = co_await imap::fetch_metadata(session, *kept.rbegin(), *kept.begin(), std::nullopt);
        if (!fetched) co_return std::unexpected(std::move(fetched.error()));
        // The span may hold messages that did not match.
        std::erase_if(*fetched, [&](const imap::FetchedMetadata& item) { return !kept.contains(item.uid); });
        auto summaries = parse_fetched_summaries(std::move(*fetched), status.uid_validity);
        if (summaries.size() > limit) summaries.resize(limit);
        co_return summaries;
      });
}

}  // namespace larkspine::mail::desktop::mail_ops
