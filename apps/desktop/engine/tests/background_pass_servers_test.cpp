// The background pass against the real servers, on the engine's clock: the
// outbox drain of a pass reads the time from the same clock as its sync and
// replay.

#include <larkspine/mail/desktop/runtime/runtime.hpp>
#include <larkspine/mail/store/outbox.hpp>
#include <larkspine/testing/waits.hpp>

#include <gtest/gtest.h>

#include <asio/use_future.hpp>

#include <chrono>
#include <memory>
#include <string>

#include "background_sync/background_sync.hpp"
#include "engine_support.hpp"
#include "servers_support.hpp"

namespace larkspine::mail::desktop {
namespace {

using testing::FixedClock;

// Checks which clock decides that an outbox row is due. The fixture starts the mail servers and
// adds an account, and the test queues a message for tomorrow by system time. A second engine on
// the same state, with its clock set two days ahead, then runs one maintenance pass, and the SMTP
// peer's event list shows whether the message went out.
constexpr std::int64_t kDay = 24 * 60 * 60;

class BackgroundPassClockTest : public testing::ServersTest {};

TEST_F(BackgroundPassClockTest, TheOutboxDrainOfAPassGoesByTheEnginesClock) {
  start_servers({{"alice", "correct horse"}});
  // A skip or fatal failure inside start_servers returns only from that function, so the test has
  // to stop itself before it uses the server pointers.
  if (IsSkipped() || HasFatalFailure()) return;
  const auto added = call("account_add", testing::local_account_args("alice", dovecot_->tls_port(), smtp_->port(),
                                                                     "correct horse", "Alice"));
  ASSERT_EQ(added.kind, testing::Answer::Ok) << added.text;
  const Uuid account_id = *parse_account_id(added.value()["id"].get<std::string>());

  // Due a day from now by the system's clock, long past by the engine's.
  const std::int64_t system_now = SystemClock().unix_seconds();
  store::OutboxEntry entry;
  entry.account_id = account_id;
  entry.message_id = new_uuid_v4();
  entry.recipients = {store::RecipientOutcome{"bob@example.org", store::RecipientState::Pending, {}, {}}};
  entry.next_attempt_at = system_now + kDay;
  entry.created_at = entry.updated_at = system_now;
  ASSERT_TRUE(store::enqueue_outbox_message(
      state_->outbox, entry,
      "From: alice@example.org\r\nTo: bob@example.org\r\nSubject: later\r\nMessage-ID: <later@example.org>\r\n"
      "\r\nhello\r\n"));

  // At system time + 2 days the row is one day overdue; a drain that read the system clock would
  // find it a day early and send nothing.
  Engine later(EnginePorts{.main_thread = std::make_shared<InlineMainThread>(),
                           .clock = std::make_shared<FixedClock>(system_now + 2 * kDay)});
  later.manage(state_);
  later.set_server_trust_for_testing(engine_.server_trust());
  background_sync::BackgroundSync sync(later);
  auto done = asio::co_spawn(later.runtime().executor(), sync.run_pass(background_sync::PassKind::Maintenance),
                             asio::use_future);
  ASSERT_EQ(done.wait_for(larkspine::testing::scaled_wait(std::chrono::seconds(120))), std::future_status::ready);
  // Rethrows an exception that ended the pass, which would otherwise go unnoticed.
  done.get();
  const auto events = smtp_->events();
  ASSERT_EQ(events.size(), 1u) << "the row due by the engine's clock was sent";
  EXPECT_EQ(events[0]["event"], "data");
}

}  // namespace
}  // namespace larkspine::mail::desktop
