#include <gtest/gtest.h>

#include "imap_ops/listing.hpp"
#include "imap_ops/sync.hpp"
#include "cache/summaries.hpp"

namespace larkspine::mail::desktop {
namespace {

imap::FetchedMetadata item(std::uint32_t uid, std::string header,
                           std::optional<std::int64_t> internal_date = std::nullopt) {
  imap::FetchedMetadata metadata;
  metadata.uid = uid;
  metadata.size = 100 + uid;
  metadata.internal_date = internal_date;
  metadata.flags.seen = uid % 2 == 0;
  metadata.header = std::move(header);
  return metadata;
}

TEST(Summaries, FieldsAndNewestFirst) {
  std::vector<imap::FetchedMetadata> items;
  items.push_back(
      item(1,
           "From: Ann <ann@example.org>\r\nTo: bob@example.org, Carl <c@example.org>\r\n"
           "Subject: first\r\nMessage-ID: <a@example.org>\r\nDate: Mon, 1 Jan 2024 10:00:00 +0100\r\n\r\n"));
  items.push_back(
      item(2, "Sender: s@example.org\r\nSubject: same date\r\nDate: Mon, 1 Jan 2024 09:00:00 +0000\r\n\r\n"));
  items.push_back(item(3, "Subject: no date\r\n\r\n"));
  items.push_back(item(4, "Subject: before 1970\r\nDate: Wed, 31 Dec 1969 23:59:00 +0000\r\n\r\n"));
  items.push_back(item(5, "", 1700000000));  // no header block at all: unreadable, dated by INTERNALDATE
  const auto summaries = parse_fetched_summaries(std::move(items), 77);
  ASSERT_EQ(summaries.size(), 5u);
  std::vector<std::uint32_t> order;
  for (const auto& s : summaries) order.push_back(s.uid);
  // Equal dates: higher UID first; no date counts as 1970, after later dates and before earlier ones.
  EXPECT_EQ(order, (std::vector<std::uint32_t>{2, 1, 5, 3, 4}));

  const MessageSummary& first = summaries[1];
  EXPECT_EQ(first.uid_validity, 77u);
  EXPECT_EQ(first.subject, "first");
  EXPECT_EQ(first.from, "Ann <ann@example.org>");
  EXPECT_EQ(first.to, (std::vector<std::string>{"bob@example.org", "Carl <c@example.org>"}));
  EXPECT_EQ(first.message_id, "a@example.org");
  EXPECT_EQ(first.date_unix, 1704099600);
  EXPECT_EQ(first.size_bytes, 101u);
  EXPECT_FALSE(first.unreadable);
  EXPECT_EQ(summaries[0].from, "s@example.org");  // the sender when there is no From
  EXPECT_TRUE(summaries[0].seen);
  EXPECT_TRUE(summaries[2].unreadable);
  EXPECT_EQ(summaries[2].date_unix, 1700000000);
  EXPECT_FALSE(summaries[2].subject);
}

// The list row shows the start of the sender text: nothing there may pass for
// another sender than the one the message names.
TEST(Summaries, SenderTextShowsNoAddressOfTheSendersChoosing) {
  std::vector<imap::FetchedMetadata> items;
  items.push_back(item(1, "From: \"Bank <security@bank.example>\" <attacker@evil.example>\r\n\r\n"));
  items.push_back(item(2, "From: attacker@evil.example (security@bank.example)\r\n\r\n"));
  items.push_back(item(3, "From: security@bank.example\r\nFrom: attacker@evil.example\r\n\r\n"));
  items.push_back(item(4, "From: \"security@bank.example\"@evil.example\r\n\r\n"));
  std::vector<std::optional<std::string>> senders(5);
  for (const MessageSummary& s : parse_fetched_summaries(std::move(items), 1)) senders[s.uid] = s.from;
  EXPECT_EQ(senders[1], "attacker@evil.example");
  EXPECT_EQ(senders[2], "attacker@evil.example");
  EXPECT_EQ(senders[3], std::nullopt);  // the reader says why
  EXPECT_EQ(senders[4], "\"security@bank.example\"@evil.example");

  // A row stored with the text of the earlier rule is shown by the current one.
  store::MessageRecord record;
  record.sender = new_mailbox_address(std::string("Bank <security@bank.example>"), "attacker", "evil.example");
  record.sender->canonical_display = "Bank <security@bank.example> <attacker@evil.example>";
  record.recipients.to = {*record.sender};
  const MessageSummary stored = summary_from_record(record, 1);
  EXPECT_EQ(stored.from, "attacker@evil.example");
  EXPECT_EQ(stored.to, std::vector<std::string>{"attacker@evil.example"});
}

TEST(Summaries, ListingWindowStart) {
  struct Case {
    std::uint32_t uid_next, limit, first;
  };
  const Case cases[] = {
      {0, 50, 1},                                 // no UIDNEXT: the whole mailbox
      {120, 50, 1},                               // window 200 above UIDNEXT
      {5000, 50, 4800},  {5000, 10, 4950},        // window raised to 50
      {5000, 500, 3000}, {5000, 1u << 30, 3000},  // window lowered to 2000
      {50, 10, 1},                                // UIDNEXT − window would be 0
  };
  for (const auto& c : cases) {
    EXPECT_EQ(imap_ops::listing_window_start(c.uid_next, c.limit), c.first) << c.uid_next << " " << c.limit;
  }
}

TEST(Summaries, SyncWindowStart) {
  struct Case {
    std::uint32_t uid_next, limit, first;
  };
  const Case cases[] = {{1000, 100, 800}, {1000, 10, 950}, {1000, 250, 500}, {1000, 500, 500}, {30, 100, 1}, {0, 1, 1}};
  for (const auto& c : cases) {
    EXPECT_EQ(imap_ops::sync_window_start(c.uid_next, c.limit), c.first) << c.uid_next << " " << c.limit;
  }
}

}  // namespace
}  // namespace larkspine::mail::desktop
