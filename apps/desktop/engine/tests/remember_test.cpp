#include <larkspine/mail/mime/parse.hpp>
#include <larkspine/mail/store/messages.hpp>
#include <larkspine/testing/waits.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>

#include "account_store.hpp"
#include "cache/remember.hpp"

namespace larkspine::mail::desktop {
namespace {

TEST(RememberMessage, CachedMessageId) {
  struct Case {
    std::optional<std::string> given;
    std::optional<std::string> cached;
  };
  const Case cases[] = {{"a@b", "<a@b>"}, {"  <a@b>  ", "<a@b>"}, {"   ", std::nullopt}, {std::nullopt, std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(cached_message_id(c.given), c.cached) << c.given.value_or("(none)");
}

TEST(RememberMessage, ThreadIdKeys) {
  const Uuid mailbox = *parse_uuid("00000000-0000-4000-8000-000000000001");
  mime::ParsedMessage none;
  const Uuid by_uid_7 = message_thread_id(none, mailbox, 7);
  EXPECT_EQ(by_uid_7.bytes[6] >> 4, 5) << "version 5";
  EXPECT_EQ(message_thread_id(none, mailbox, 7), by_uid_7) << "the same message, the same thread";
  EXPECT_NE(message_thread_id(none, mailbox, 8), by_uid_7);

  mime::ParsedMessage reply;
  reply.references = {"<root@x>", "<mid@x>"};
  reply.in_reply_to = "<mid@x>";
  mime::ParsedMessage root;
  root.message_id = " <root@x> ";
  EXPECT_EQ(message_thread_id(reply, mailbox, 1), message_thread_id(root, mailbox, 2)) << "one thread";

  // A blank first References entry falls back to mailbox and UID, not to In-Reply-To.
  mime::ParsedMessage blank = reply;
  blank.references = {"  ", "<mid@x>"};
  EXPECT_EQ(message_thread_id(blank, mailbox, 7), by_uid_7);
}

// A body reserved before the answer and written after it lets the database
// go when the write ends: a later step after the answer (or anyone else)
// gets the store while the step that wrote is still held.
TEST(ReservedBody, TheWriteLetsTheDatabaseGoWhenItEnds) {
  testing::AccountStore store;
  store.open(1);
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  const auto message = mime::parse_message("From: a@example.org\r\nSubject: kept\r\n\r\nhello\r\n");
  ASSERT_TRUE(message.has_value());
  std::optional<ReservedBody> reserved =
      reserve_message_body(store.state->messages, *parse_account_id(store.account.id), store.mailbox_id, 7, *message,
                           Flags{}, false, testing::AccountStore::kNow);
  ASSERT_TRUE(reserved.has_value());
  EXPECT_TRUE(std::move(*reserved).write());

  auto next_step = std::async(std::launch::async,
                              [&] { return store::find_by_remote_uid(store.state->messages, store.mailbox_id, 7); });
  const bool served =
      next_step.wait_for(larkspine::testing::scaled_wait(std::chrono::seconds(10))) == std::future_status::ready;
  reserved.reset();  // lets a waiter go if the lock was still held
  EXPECT_TRUE(served) << "the database was still held after the write";
  const auto found = next_step.get();
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->subject, "kept");
}

}  // namespace
}  // namespace larkspine::mail::desktop
