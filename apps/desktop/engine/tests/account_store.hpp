// A real store on a temporary data directory holding one account whose IMAP
// server is a loopback peer (plaintext, user "user", password "secret" in
// the fake keychain) and its listed INBOX.
#pragma once

#include <larkspine/mail/desktop/model/accounts.hpp>
#include <larkspine/mail/desktop/credentials.hpp>
#include <larkspine/mail/desktop/cache/mailbox_cache.hpp>
#include <larkspine/mail/desktop/commands/startup.hpp>
#include <larkspine/mail/desktop/state/state.hpp>
#include <larkspine/mail/store/accounts.hpp>
#include <larkspine/mail/store/mailboxes.hpp>

#include <support/fake_keychain.hpp>
#include <support/temp_dir.hpp>

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

namespace larkspine::mail::desktop::testing {

struct AccountStore {
  static constexpr std::int64_t kNow = 1000;

  TempDir dir;
  FakeKeychain keychain;
  std::shared_ptr<state::AppState> state;
  Account account;
  Uuid mailbox_id;

  // Builds the state; the caller asserts on a failure.
  void open(std::uint16_t port) {
    auto built = state::build_app_state(dir.path(), keychain.keychain);
    if (!built) {
      ADD_FAILURE() << format_mail_error(built.error());
      return;
    }
    state = *built;
    auto record = store::account_from_legacy(
        {new_uuid_v4().to_string(), "Tester", "user@example.org", "127.0.0.1", port, TlsMode::PlaintextLocalhostOnly,
         "127.0.0.1", 1, TlsMode::PlaintextLocalhostOnly, "user"},
        kNow);
    ASSERT_TRUE(record.has_value()) << format_mail_error(record.error());
    {
      store::LockedConnection conn = state->accounts.db->lock();
      ASSERT_TRUE(store::insert_account(state->accounts, conn, *record).has_value());
    }
    account = account_view(*record);
    ASSERT_TRUE(set_keychain_secret(*state->keychain, account.id, "secret").has_value());
    ASSERT_TRUE(remember_mailbox(state->mailboxes, record->id, MailboxEntry{"INBOX", SpecialUse::Inbox, "/"}, kNow)
                    .has_value());
    auto row = store::find_mailbox_by_remote_name(state->mailboxes, record->id, "INBOX");
    ASSERT_TRUE(row.has_value() && row->has_value());
    mailbox_id = (*row)->id;
  }

  [[nodiscard]] store::MailboxRecord row() const { return *store::get_mailbox(state->mailboxes, mailbox_id); }

  // Lets go of the state, then checks that nothing else holds it (the
  // database closed, the data directory's lock let go) and that the data
  // directory opens again in this process.
  void expect_freed_and_reopened() {
    const std::weak_ptr<state::AppState> watch = state;
    state.reset();
    EXPECT_TRUE(watch.expired()) << "something still holds the state";
    auto again = state::build_app_state(dir.path(), keychain.keychain);
    EXPECT_TRUE(again.has_value()) << (again ? std::string() : format_mail_error(again.error()));
  }
};

}  // namespace larkspine::mail::desktop::testing
