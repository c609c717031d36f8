#include <gtest/gtest.h>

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

}  // namespace
}  // namespace larkspine::mail::desktop
