// The tick's count, the new-mail count and the notification texts.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "background_sync/background_sync.hpp"

namespace larkspine::mail::desktop::background_sync {
namespace {

// What one tick sees. The fields are filled by position further down, so their order (enabled,
// unlocked, interval in seconds) must stay as it is.
struct TickInput {
  bool enabled = true;
  bool unlocked = true;
  std::uint64_t interval = 30;
};

// One letter per tick: '-' nothing, 'F' full pass, 'M' maintenance pass.
std::string run_ticks(const std::vector<TickInput>& ticks) {
  // One counter lives through the whole sequence, so its count carries over, while the settings
  // are built anew for each tick and may change midway.
  TickCounter counter;
  std::string out;
  for (const auto& tick : ticks) {
    DesktopSettings settings;
    settings.background_sync_enabled = tick.enabled;
    settings.sync_interval_secs = tick.interval;
    const auto due = counter.on_tick(settings, tick.unlocked);
    // An empty result means that no pass is due at this tick.
    out += !due ? '-' : *due == PassKind::Full ? 'F' : 'M';
  }
  return out;
}

std::vector<TickInput> repeat(TickInput input, int times) { return std::vector<TickInput>(times, input); }

std::vector<TickInput> concat(std::initializer_list<std::vector<TickInput>> parts) {
  std::vector<TickInput> out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

TEST(TickCounterTest, PassesComeWhenTheCountReachesTheInterval) {
  const TickInput on30{true, true, 30};
  const TickInput on60{true, true, 60};
  const TickInput locked60{true, false, 60};
  const TickInput off30{false, true, 30};
  const TickInput off_locked{false, false, 30};
  // The expected strings follow from a tick of 15 s: 100 s is first covered by the seventh tick (7
  // × 15 = 105), 300 s by the twentieth. In the locked case three ticks count, the locked one
  // clears them, and four more reach 60 s, so the pass comes at tick 8; a count merely paused
  // would fire at tick 5. In the last case with sync on, three ticks under 300 s are kept, so the
  // switch to 30 s makes the fourth due at once.
  struct Case {
    const char* name;
    std::vector<TickInput> ticks;
    std::string expected;
  } cases[] = {
      {"30 s: every second tick", repeat(on30, 6), "-F-F-F"},
      {"300 s: the twentieth tick", repeat({true, true, 300}, 21), std::string(19, '-') + "F-"},
      {"100 s: every seventh tick (105 s)", repeat({true, true, 100}, 14), "------F------F"},
      {"a locked tick resets the count", concat({repeat(on60, 3), {locked60}, repeat(on60, 4)}), "-------F"},
      {"a disabled tick resets the sync count", concat({{on30}, {off30}, repeat(on30, 2)}), "---F"},
      {"the interval is read anew at every tick", concat({repeat({true, true, 300}, 3), {{true, true, 30}}}), "---F"},
      // With sync off the replay and the drain still run on the same interval.
      {"sync off: maintenance on the interval", repeat(off30, 4), "-M-M"},
      {"locked with sync off: nothing", repeat(off_locked, 6), "------"},
  };
  for (const auto& c : cases) EXPECT_EQ(run_ticks(c.ticks), c.expected) << c.name;
}

TEST(NewMailTest, CountsUidsNotInThePreviousListing) {
  const std::set<std::uint32_t> empty;
  const std::set<std::uint32_t> five{1, 2, 3, 4, 5};
  // Null means that no listing exists to compare with, so five present messages announce nothing;
  // an empty set is a real listing, against which each UID is new.
  EXPECT_EQ(count_new_uids(nullptr, five), 0u) << "first listing after start-up";
  EXPECT_EQ(count_new_uids(&empty, {7, 8, 9, 10}), 4u) << "after an empty listing";
  // Both sets hold five UIDs, so comparing sizes would miss the arrival of 6.
  EXPECT_EQ(count_new_uids(&five, {2, 3, 4, 5, 6}), 1u) << "one arrived, one pushed out";
  EXPECT_EQ(count_new_uids(&five, {1, 2}), 0u) << "only removals";
}

TEST(NewMailTest, NotificationTexts) {
  Account account;
  account.email_address = "alice@example.org";
  // Left at its defaults, which show the account address.
  DesktopSettings shown;
  DesktopSettings hidden;
  hidden.show_account_in_notifications = false;
  EXPECT_EQ(new_mail_notification(1, shown, account), (NotificationText{"New mail", "For alice@example.org"}));
  // With the account hidden, the address must not appear in the body, while the title still gives
  // the count.
  EXPECT_EQ(new_mail_notification(3, hidden, account),
            (NotificationText{"3 new messages", "Open Quillpost to read it."}));
  EXPECT_EQ(new_mail_notification(12, shown, account).title, "12 new messages");
}

}  // namespace
}  // namespace larkspine::mail::desktop::background_sync
