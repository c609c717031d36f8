// The registry of the built commands: the shell's rejection texts, the gate
// and the bodies, against a temporary data directory and an in-memory keychain.

#include <larkspine/mail/desktop/commands.hpp>
#include <larkspine/mail/desktop/state.hpp>

#include <support/fake_keychain.hpp>
#include <support/temp_dir.hpp>

#include <gtest/gtest.h>

#include "engine_support.hpp"

namespace larkspine::mail::desktop {
namespace {

using testing::FakeKeychain;
using testing::TempDir;

using testing::Answer;

// Runs commands against an engine built afresh for each test, so settings, accounts and lock state
// do not carry over from one test to the next.
class Dispatcher : public ::testing::Test {
 protected:
  Dispatcher() {
    auto state = state::build_app_state(dir_.path(), keychain_.keychain);
    EXPECT_TRUE(state.has_value());
    // Without a managed state the engine still dispatches, but commands that need it answer with
    // the missing-state text checked further down.
    if (state) engine_.manage(*state);
  }

  // Waits for the answer and checks that the command responded exactly once. If no answer comes,
  // the test is marked failed and goes on with a default Answer.
  Answer call(std::string_view cmd, json::Json args = json::Json::object()) {
    auto responder = testing::dispatch(engine_, cmd, std::move(args));
    auto answer = responder->wait();
    EXPECT_TRUE(answer.has_value()) << cmd;
    EXPECT_EQ(responder->count(), 1) << cmd;
    return answer.value_or(Answer{});
  }

  // Members are destroyed in reverse order, so the engine goes before the keychain and the
  // directory its state was built on. Keep engine_ last.
  TempDir dir_;
  FakeKeychain keychain_;
  Engine engine_{testing::inline_ports()};
};

TEST_F(Dispatcher, ShellRejectionTexts) {
  struct Row {
    const char* cmd;
    const char* args;
    const char* text;
  };
  // Texts are compared in full. Command names match exactly: a capital letter or a trailing space
  // makes the name unknown, and the space is echoed, hence the double space in the second row. An
  // argument error names the argument and the command before the reason.
  const Row rows[] = {
      {"Settings_get", "{}", "Command Settings_get not found"},
      {"settings_get ", "{}", "Command settings_get  not found"},
      {"message_get", R"({"accountId":"x","mailbox":"INBOX","uid":1})", "Command message_get not found"},
      {"settings_set", "{}", "invalid args `settings` for command `settings_set`: command settings_set missing required key settings"},
      {"settings_set", R"({"settings":{"sync_interval_secs":-5}})",
       "invalid args `settings` for command `settings_set`: invalid value: integer out of range for u64"},
      {"settings_set", R"({"settings":{"sync_interval_secs":"300"}})",
       "invalid args `settings` for command `settings_set`: invalid type: string, expected u64"},
      {"provider_preset", R"({"address":7})", "invalid args `address` for command `provider_preset`: invalid type: integer, expected a string"},
      {"applock_arm", "{}", "invalid args `pin` for command `applock_arm`: command applock_arm missing required key pin"},
      {"applock_unlock", R"({"factor":"face","secret":"x"})",
       "invalid args `factor` for command `applock_unlock`: unknown variant, expected `pin` or `recovery`"},
  };
  for (const auto& row : rows) {
    const auto answer = call(row.cmd, *json::parse_strict(row.args));
    EXPECT_EQ(answer.kind, Answer::ErrorText) << row.cmd;
    EXPECT_EQ(answer.text, row.text);
  }
  // A rejected settings_set changed nothing.
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "settings.json"));
}

TEST_F(Dispatcher, MissingStateIsTheShellsText) {
  // This engine never receives a state, unlike the fixture's. The helper call() is bound to
  // engine_, so the test dispatches by hand with its own responder.
  Engine bare(testing::inline_ports());
  for (const char* cmd : {"settings_get", "applock_arm"}) {
    auto responder = std::make_shared<testing::RecordingResponder>();
    // The pin is passed to both commands so that applock_arm cannot be rejected for a missing
    // argument instead.
    ASSERT_TRUE(commands::dispatch_command(bare, Invocation{cmd, {{"pin", "1"}}, responder}));
    const auto answer = responder->wait();
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->kind, Answer::ErrorText);
    // Only the start is compared, which leaves the rest of the message free to change.
    EXPECT_TRUE(answer->text.starts_with("state not managed for field `state` on command `" + std::string(cmd) + "`"));
  }
}

TEST_F(Dispatcher, AccountsAndPresets) {
  EXPECT_EQ(call("accounts_list").text, "[]");
  // An address without a preset is a successful answer holding JSON null, not an error.
  EXPECT_EQ(call("provider_preset", {{"address", "someone@no-preset.example"}}).text, "null");
  // Surrounding spaces, capitals and the dot after the domain must not prevent the match.
  const auto preset = call("provider_preset", {{"address", " Someone@GMAIL.COM. "}});
  ASSERT_EQ(preset.kind, Answer::Ok);
  EXPECT_EQ(preset.value()["label"], "Google Workspace / Gmail");
  EXPECT_EQ(preset.value()["imap_port"], 993);
}

TEST_F(Dispatcher, SuggestedAttachmentNameIsOnePathComponent) {
  const auto answer = call("attachment_suggested_name", {{"name", "../../etc/passwd"}});
  ASSERT_EQ(answer.kind, Answer::Ok) << answer.text;
  const std::string name = answer.value().get<std::string>();
  // The exact cleaned name is left open: it must be non-empty and hold no slash. Only the empty
  // input has a fixed result, "attachment".
  EXPECT_FALSE(name.empty());
  EXPECT_EQ(name.find('/'), std::string::npos) << name;
  EXPECT_EQ(call("attachment_suggested_name", {{"name", ""}}).value(), "attachment");
}

TEST_F(Dispatcher, SettingsRoundTrip) {
  const auto set = call("settings_set", {{"settings", {{"sync_interval_secs", 10}}}});
  ASSERT_EQ(set.kind, Answer::Ok) << set.text;
  // The interval is held within bounds: 10 is raised to 30 here, and 7200 is lowered to 3600
  // below. The answer carries the stored settings, not the submitted ones, and the following
  // settings_get must return the same text.
  EXPECT_EQ(set.text, settings_to_json(DesktopSettings{.sync_interval_secs = 30}));
  EXPECT_EQ(call("settings_get").text, set.text);
  // The array form of the argument is accepted too.
  const auto array = call("settings_set", {{"settings", json::Json::array({true, 7200})}});
  // In the array form position replaces the key: background_sync_enabled comes first and
  // sync_interval_secs second.
  EXPECT_EQ(array.value()["sync_interval_secs"], 3600);
  EXPECT_EQ(array.value()["background_sync_enabled"], true);
}

TEST_F(Dispatcher, RecoveryCodeNeedsTheVaultKey) {
  // The same command is tried in three states: before a PIN is set, while unlocked, and after
  // locking. The first and last share the code VaultLocked, so a caller cannot tell them apart by
  // code alone.
  const auto not_armed = call("applock_recovery_code");
  ASSERT_EQ(not_armed.kind, Answer::ErrorValue);
  EXPECT_EQ(not_armed.value()["code"], "VaultLocked");
  EXPECT_EQ(not_armed.value()["message"], "Quillpost is locked. Enter your PIN to continue.");

  const auto code = call("applock_arm", {{"pin", "246810"}});
  ASSERT_EQ(code.kind, Answer::Ok) << code.text;
  // Arming answers with the recovery code and leaves the vault unlocked, so asking again must give
  // the identical text.
  EXPECT_EQ(call("applock_recovery_code").text, code.text);
  EXPECT_EQ(call("applock_lock").text, "null");
  const auto locked = call("applock_recovery_code");
  EXPECT_EQ(locked.value()["code"], "VaultLocked");
  EXPECT_EQ(locked.value()["diagnostic"], "applock.locked");
}

TEST_F(Dispatcher, PeerKeyInputForms) {
  // The object form tolerates the unknown key "extra". The array form must list the values in the
  // order account_id, address, public_key.
  const json::Json object = {{"account_id", "not-a-uuid"}, {"address", "b@example.org"}, {"public_key", "x"},
                             {"extra", 1}};
  const json::Json array = json::Json::array({"not-a-uuid", "b@example.org", "x"});
  // Both forms decode and reach the body, which refuses the unknown account.
  for (const auto& input : {object, array}) {
    const auto answer = call("pgp_import_peer_key", {{"input", input}});
    // ErrorValue marks a refusal by the command itself, with code, message and diagnostic fields.
    // Arguments that fail to decode give ErrorText, a plain string, as in the rows below.
    ASSERT_EQ(answer.kind, Answer::ErrorValue) << answer.text;
    EXPECT_EQ(answer.value()["message"], "This account no longer exists.");
    EXPECT_EQ(answer.value()["diagnostic"], "accounts.bad_id");
  }
  struct Row {
    json::Json input;
    const char* text;
  };
  // Neither input gets past decoding: the object lacks address, and the array has 2 elements where
  // 3 are needed.
  const Row rows[] = {
      {{{"account_id", "a"}, {"public_key", "x"}},
       "invalid args `input` for command `pgp_import_peer_key`: missing field `address`"},
      {json::Json::array({"a", "b"}),
       "invalid args `input` for command `pgp_import_peer_key`: invalid length 2, expected struct PgpImportInput with 3 elements"},
  };
  for (const auto& row : rows) {
    const auto answer = call("pgp_import_peer_key", {{"input", row.input}});
    EXPECT_EQ(answer.kind, Answer::ErrorText);
    EXPECT_EQ(answer.text, row.text);
  }
  // Only the kind is checked for these two, a short array and a missing argument.
  EXPECT_EQ(call("pgp_verify_peer_key", {{"input", json::Json::array({"a", "b"})}}).kind, Answer::ErrorText);
  EXPECT_EQ(call("pgp_own_fingerprint").kind, Answer::ErrorText);
}

TEST_F(Dispatcher, GatedCommandsRefuseWhileLocked) {
  ASSERT_EQ(call("applock_arm", {{"pin", "246810"}}).kind, Answer::Ok);
  call("applock_lock");
  // A well-formed id keeps the request from being refused as accounts.bad_id. No account has this
  // id, so the VaultLocked answer also shows that the lock is reported ahead of the unknown
  // account.
  const auto id = new_uuid_v4().to_string();
  const auto import = call("pgp_import_peer_key", {{"input", json::Json::array({id, "b@example.org", "x"})}});
  EXPECT_EQ(import.value()["code"], "VaultLocked");
  EXPECT_EQ(call("pgp_own_fingerprint", {{"accountId", id}}).value()["code"], "VaultLocked");
  // Not gated: settings and presets still answer.
  EXPECT_EQ(call("settings_get").kind, Answer::Ok);
  EXPECT_EQ(call("accounts_list").text, "[]");
}

}  // namespace
}  // namespace larkspine::mail::desktop
