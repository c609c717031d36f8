// Test-only: drains one account's outbox on a data directory, as the
// background task does, so that a test can kill it at any moment.
//
//   larkspine-outbox-drain-child DIR IMAP_CA.pem SMTP_CA.pem ACCOUNT_ID CLOCK_OFFSET [--until-settled]
//
// The drain's clock is the system clock plus CLOCK_OFFSET seconds, so that a
// test can make sends left hanging by an earlier kill stale. Without
// --until-settled it drains for ever; with it, it stops once nothing is left
// to try and exits 0 (1 when the state cannot be opened).

#include <larkspine/mail/desktop/model/accounts.hpp>
#include <larkspine/mail/desktop/credentials.hpp>
#include <larkspine/mail/desktop/commands/startup.hpp>
#include <larkspine/mail/desktop/state/state.hpp>
#include <larkspine/mail/policy/run_coroutine.hpp>
#include <larkspine/mail/policy/trust_for_testing.hpp>
#include <larkspine/mail/store/outbox.hpp>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "outbox/drain.hpp"

namespace {

using namespace larkspine::mail;
using namespace larkspine::mail::desktop;

std::string read_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

class OffsetClock final : public Clock {
 public:
  explicit OffsetClock(std::int64_t offset) : offset_(offset) {}
  [[nodiscard]] std::int64_t unix_seconds() const override { return SystemClock().unix_seconds() + offset_; }
  [[nodiscard]] asio::awaitable<void> sleep(std::chrono::milliseconds) override { co_return; }

 private:
  std::int64_t offset_;
};

// Whether a row is still to be tried: Queued or Ready, or partly accepted with an open recipient.
bool pending(const store::OutboxEntry& entry) {
  if (entry.status == store::OutboxStatus::Queued || entry.status == store::OutboxStatus::Ready) return true;
  if (entry.status != store::OutboxStatus::PartiallyAccepted) return false;
  for (const auto& recipient : entry.recipients) {
    if (recipient.state == store::RecipientState::Pending ||
        recipient.state == store::RecipientState::TemporaryFailure) {
      return true;
    }
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6) {
    std::fprintf(stderr, "usage: %s DIR IMAP_CA SMTP_CA ACCOUNT_ID CLOCK_OFFSET [--until-settled]\n", argv[0]);
    return 2;
  }
  const bool until_settled = argc > 6 && std::string(argv[6]) == "--until-settled";
  auto state = state::build_app_state(argv[1], Keychain::system());
  if (!state) {
    std::fprintf(stderr, "state: %s\n", format_mail_error(state.error()).c_str());
    return 1;
  }
  const ServerTrust trust{policy::TrustForTesting::only_anchor_for_testing(read_file(argv[2])),
                          policy::TrustForTesting::only_anchor_for_testing(read_file(argv[3]))};
  auto account = load_account(**state, argv[4]);
  if (!account) return 1;
  auto password = read_account_secret(*(*state)->keychain, account->id);
  if (!password) return 1;
  const OffsetClock clock(std::stoll(argv[5]));
  for (;;) {
    (void)policy::testing::run_coroutine(outbox_store::drain_outbox(**state, trust, *account, *password, &clock));
    if (!until_settled) continue;
    auto rows = store::list_outbox_entries((*state)->outbox, *parse_uuid(account->id));
    if (!rows) return 1;
    bool left = false;
    for (const auto& row : *rows) left = left || pending(row);
    if (!left) return 0;
    // Recipients refused for now wait for their back-off; not expected here.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}
