/*
 * Looks up a frontend command by name in kCommands and runs its body with the application state. A
 * main-thread body is called directly, while a task body goes to a runtime worker and gets the
 * state there. Bodies read arguments through Args, call the account, settings, app lock or OpenPGP
 * functions, and resolve the responder with JSON text. Argument errors are rejected as plain text;
 * a MailError goes through answer and is rejected as JSON. A command that is unknown or has no
 * body is left unanswered for the caller.
 */
#include "larkspine/mail/desktop/commands.hpp"

#include <larkspine/crypto/secret_bytes.hpp>
#include <larkspine/mail/core/log.hpp>
#include <larkspine/mail/core/presets.hpp>
#include <larkspine/mail/desktop/applock.hpp>
#include <larkspine/mail/desktop/frontend_json.hpp>
#include <larkspine/mail/desktop/pgp_engine.hpp>
#include <larkspine/mail/desktop/settings.hpp>
#include <larkspine/mail/desktop/state.hpp>
#include <larkspine/mail/store/accounts.hpp>

#ifdef LARKSPINE_HAVE_MIME
#include <larkspine/mail/mime/filename.hpp>
#endif

#include <algorithm>
#include <array>

namespace larkspine::mail::desktop::commands {

namespace {

using state::AppState;

// A value that cannot be written becomes null, so the caller still has valid JSON to resolve with.
std::string json_text(const json::Json& value) {
  auto text = json::write_compact(value);
  return text ? *text : std::string("null");
}

// ---- bodies that run on the main thread ----

// Wipes a secret argument once it has been taken out of the invocation.
void wipe_text_arg(Invocation& inv, const char* key) {
  // Anything but a present string is left alone, so a body may wipe before it checks whether
  // reading the argument worked. get_ref reaches the string inside the invocation; get would
  // return a copy and leave the original as it was.
  if (!inv.args.is_object() || !inv.args.contains(key) || !inv.args[key].is_string()) return;
  ::larkspine::crypto::wipe(inv.args[key].get_ref<std::string&>());
}

using MainBody = void (*)(AppHandle&, Invocation&, AppState&);

Result<std::vector<store::AccountRecord>> stored_accounts(AppState& state) {
  return store::list_accounts(state.accounts);
}

// Joins the array by hand, as account_to_json appends to an existing string: two accounts give
// [a,b] and no accounts give [].
void accounts_list(AppHandle&, Invocation& inv, AppState& state) {
  auto accounts = stored_accounts(state);
  if (!accounts) return answer(*inv.responder, std::unexpected(accounts.error()));
  std::string out = "[";
  for (std::size_t i = 0; i < accounts->size(); ++i) {
    if (i != 0) out += ',';
    account_to_json(account_view((*accounts)[i]), out);
  }
  out += ']';
  inv.responder->resolve(std::move(out));
}

void provider_preset(AppHandle&, Invocation& inv, AppState&) {
  auto address = Args(inv.command, inv.args).text("address");
  if (!address) return inv.responder->reject_text(address.error());
  const auto preset = provider_preset_for_address(*address);
  // Finding no preset is a normal answer, sent as null; only a bad argument is rejected.
  if (!preset) return inv.responder->resolve("null");
  inv.responder->resolve(provider_preset_view_to_json(clone_provider_preset(*preset)));
}

#ifdef LARKSPINE_HAVE_MIME
void attachment_suggested_name(AppHandle&, Invocation& inv, AppState&) {
  auto name = Args(inv.command, inv.args).text("name");
  if (!name) return inv.responder->reject_text(name.error());
  // Wrapping the name in a JSON value adds the quotes and escapes special characters, since
  // resolve is given JSON text and not raw text.
  inv.responder->resolve(json_text(json::Json(mime::safe_attachment_filename(*name).name)));
}
#endif

void settings_get(AppHandle&, Invocation& inv, AppState& state) {
  inv.responder->resolve(settings_to_json(state::settings_snapshot(state)));
}

// A missing or undecodable argument is rejected as text that names `settings`, and a failed write
// as a MailError. Nothing is stored unless the whole value decodes.
void settings_set(AppHandle&, Invocation& inv, AppState& state) {
  const Args args(inv.command, inv.args);
  auto value = args.value("settings");
  if (!value) return inv.responder->reject_text(value.error());
  // value returns an expected that holds a pointer into the arguments, hence the two dereferences.
  auto decoded = decode_settings(**value);
  if (!decoded) return inv.responder->reject_text(args.invalid("settings", decoded.error()));
  auto stored = store_settings(*state.settings, *decoded);
  if (!stored) return answer(*inv.responder, std::unexpected(stored.error()));
  // Answers with what store_settings returned and not with the decoded input, so the frontend
  // shows the result of the write.
  inv.responder->resolve(settings_to_json(*stored));
}

void applock_status_cmd(AppHandle&, Invocation& inv, AppState& state) {
  const auto status = applock_status(*state.applock);
  json::Json out = json::Json::object();
  out["armed"] = status.armed;
  out["unlocked"] = status.unlocked;
  inv.responder->resolve(json_text(out));
}

// Arming needs the PIN and the ids of the stored accounts, so both are gathered first. Resolves
// with the code that applock_arm returns.
void applock_arm_cmd(AppHandle&, Invocation& inv, AppState& state) {
  auto pin_text = Args(inv.command, inv.args).text("pin");
  // Done before the error check, so that the returns below do not leave the PIN string in the
  // arguments.
  wipe_text_arg(inv, "pin");
  if (!pin_text) return inv.responder->reject_text(pin_text.error());
  const SecretText pin(std::move(*pin_text));
  auto accounts = stored_accounts(state);
  // A failed account read ends here, before arming with an incomplete list of ids.
  if (!accounts) return answer(*inv.responder, std::unexpected(accounts.error()));
  std::vector<std::string> ids;
  ids.reserve(accounts->size());
  for (const auto& account : *accounts) ids.push_back(account.id.to_string());
  auto code = applock_arm(*state.applock, pin.view(), ids);
  if (!code) return answer(*inv.responder, std::unexpected(code.error()));
  inv.responder->resolve(json_text(json::Json(*code)));
}

void applock_unlock_cmd(AppHandle&, Invocation& inv, AppState& state) {
  const Args args(inv.command, inv.args);
  auto factor_text = args.text("factor");
  if (!factor_text) return inv.responder->reject_text(factor_text.error());
  const auto factor = unlock_factor_from_wire(*factor_text);
  // An unknown factor is worded like a decoding error of the argument, because it is the request
  // that is wrong and not the secret.
  if (!factor) return inv.responder->reject_text(args.invalid("factor", "unknown variant, expected `pin` or `recovery`"));
  auto secret = args.text("secret");
  // text returned a copy, so wiping the argument does not touch the secret that is passed on
  // below.
  wipe_text_arg(inv, "secret");
  if (!secret) return inv.responder->reject_text(secret.error());
  SecretText held(std::move(*secret));
  auto unlocked = applock_unlock(*state.applock, *factor, held.view());
  if (!unlocked) return answer(*inv.responder, std::unexpected(unlocked.error()));
  // Commands with nothing to return resolve with null; a failed unlock has already been rejected
  // above.
  inv.responder->resolve("null");
}

void applock_lock_cmd(AppHandle&, Invocation& inv, AppState& state) {
  applock_lock(*state.applock);
  inv.responder->resolve("null");
}

void applock_disarm_cmd(AppHandle&, Invocation& inv, AppState& state) {
  auto disarmed = applock_disarm(*state.applock);
  if (!disarmed) return answer(*inv.responder, std::unexpected(disarmed.error()));
  inv.responder->resolve("null");
}

void applock_reset_cmd(AppHandle&, Invocation& inv, AppState& state) {
  auto forgotten = applock_reset(*state.applock, *state.pgp);
  if (!forgotten) return answer(*inv.responder, std::unexpected(forgotten.error()));
  // Created as an array so that an empty list of ids is written as [] and not as null.
  json::Json out = json::Json::array();
  for (const auto& id : *forgotten) out.push_back(id);
  inv.responder->resolve(json_text(out));
}

void applock_recovery_code_cmd(AppHandle&, Invocation& inv, AppState& state) {
  auto code = applock_recovery_code(*state.applock);
  if (!code) return answer(*inv.responder, std::unexpected(code.error()));
  SecretText held(std::move(*code));
  inv.responder->resolve(json_text(json::Json(held.str())));
}

// The account lookup the OpenPGP commands use: the id in any UUID text form,
// then the stored account.
PgpAccountResolver account_resolver(AppState& state) {
  // The lambda holds the state by reference, so it must not outlive the AppState. The commands
  // below create a resolver for a single OpenPGP call and do not keep it.
  return [&state](std::string_view account_id) -> Result<PgpAccountView> {
    const auto id = parse_uuid(account_id);
    // An id that is not a UUID gets the message for a vanished account, with the diagnostic
    // accounts.bad_id to tell it apart. A failed lookup of a well-formed id keeps the store's own
    // error.
    if (!id) {
      return std::unexpected(with_diagnostic(
          with_message(new_mail_error(MailErrorKind::AccountConfigurationInvalid), "This account no longer exists."),
          "accounts.bad_id"));
    }
    auto account = store::get_account(state.accounts, *id);
    if (!account) return std::unexpected(account.error());
    const AccountView view = account_view(*account);
    return PgpAccountView{view.id, view.display_name, view.email_address};
  };
}

// A record of three texts given as an object or as an array in field order.
template <class Record>
std::expected<Record, std::string> decode_text_record(const json::Json& value, std::string_view record_name,
                                                      const std::array<std::string_view, 3>& fields) {
  auto reader = json::ObjectReader::open(value, fields, record_name);
  if (!reader) return std::unexpected(reader.error());
  std::array<std::string, 3> texts;
  // texts[i] belongs to fields[i], and the first field that fails ends the decoding with its
  // error.
  for (std::size_t i = 0; i < fields.size(); ++i) {
    auto text = reader->required_string(fields[i]);
    if (!text) return std::unexpected(text.error());
    texts[i] = std::move(*text);
  }
  // Filled by position, so the caller's field list must follow the order in which Record declares
  // its members. Swapping two names would still compile and put the texts in the wrong members.
  return Record{std::move(texts[0]), std::move(texts[1]), std::move(texts[2])};
}

// Passes three gates in turn: the argument exists, it decodes to three texts, and the import
// succeeds. The first two reject with text, the last with a MailError.
void pgp_import_peer_key_cmd(AppHandle&, Invocation& inv, AppState& state) {
  const Args args(inv.command, inv.args);
  auto value = args.value("input");
  if (!value) return inv.responder->reject_text(value.error());
  auto input = decode_text_record<PgpImportInput>(**value, "PgpImportInput", {"account_id", "address", "public_key"});
  if (!input) return inv.responder->reject_text(args.invalid("input", input.error()));
  auto fingerprint = pgp_import_peer_key(*state.pgp, account_resolver(state), *input);
  if (!fingerprint) return answer(*inv.responder, std::unexpected(fingerprint.error()));
  json::Json out = json::Json::object();
  out["fingerprint"] = *fingerprint;
  inv.responder->resolve(json_text(out));
}

// Follows the same path as the import, with a fingerprint in the place of the public key.
void pgp_verify_peer_key_cmd(AppHandle&, Invocation& inv, AppState& state) {
  const Args args(inv.command, inv.args);
  auto value = args.value("input");
  if (!value) return inv.responder->reject_text(value.error());
  auto input = decode_text_record<PgpVerifyInput>(**value, "PgpVerifyInput", {"account_id", "address", "fingerprint"});
  if (!input) return inv.responder->reject_text(args.invalid("input", input.error()));
  auto verified = pgp_verify_peer_key(*state.pgp, account_resolver(state), *input);
  if (!verified) return answer(*inv.responder, std::unexpected(verified.error()));
  inv.responder->resolve("null");
}

void pgp_own_fingerprint_cmd(AppHandle&, Invocation& inv, AppState& state) {
  auto account_id = Args(inv.command, inv.args).text("accountId");
  if (!account_id) return inv.responder->reject_text(account_id.error());
  auto fingerprint = pgp_own_fingerprint(*state.pgp, account_resolver(state), *account_id);
  if (!fingerprint) return answer(*inv.responder, std::unexpected(fingerprint.error()));
  // There are two levels here: the expected tells whether the lookup worked, and the optional
  // inside it whether there is a fingerprint. An empty optional resolves as null and is not an
  // error.
  inv.responder->resolve(*fingerprint ? json_text(json::Json(**fingerprint)) : std::string("null"));
}

// A task body runs on a runtime worker; it looks up its arguments there and
// answers through the responder.
using TaskBody = void (*)(AppHandle&, Invocation&, AppState&);

// One row of the command table. If both bodies are set the task body is used; with neither,
// dispatch_command treats the name as if it were not in the table.
struct Command {
  std::string_view name;
  MainBody main_body;  // null (with no task body): the body's area has not registered it yet
  TaskBody task_body = nullptr;
};

// Every command the frontend may name, grouped by name length as they are
// matched. Task commands are registered by the areas that own their bodies.
constexpr std::array<Command, 35> kCommands = {{
    {"account_add", nullptr},
    {"outbox_list", nullptr},
    {"message_get", nullptr},
    {"applock_arm", applock_arm_cmd},
    {"mailbox_sync", nullptr},
    {"message_send", nullptr},
    {"message_move", nullptr},
    {"applock_lock", applock_lock_cmd},
    {"settings_get", settings_get},
    {"settings_set", settings_set},
    {"accounts_list", accounts_list},
    {"messages_list", nullptr},
    {"applock_reset", applock_reset_cmd},
    {"account_remove", nullptr},
    {"mailboxes_list", nullptr},
    {"message_delete", nullptr},
    {"attachment_get", nullptr},
    {"applock_status", applock_status_cmd},
    {"applock_unlock", applock_unlock_cmd},
    {"applock_disarm", applock_disarm_cmd},
    {"provider_preset", provider_preset},
    {"outbox_send_now", nullptr},
    {"messages_search", nullptr},
    {"attachment_save", nullptr},
    {"message_set_flags", nullptr},
    {"message_save_draft", nullptr},
    {"messages_move_bulk", nullptr},
    {"pgp_import_peer_key", pgp_import_peer_key_cmd},
    {"pgp_verify_peer_key", pgp_verify_peer_key_cmd},
    {"pgp_own_fingerprint", pgp_own_fingerprint_cmd},
    {"messages_delete_bulk", nullptr},
    {"mailbox_archive_name", nullptr},
    {"applock_recovery_code", applock_recovery_code_cmd},
    {"messages_set_flags_bulk", nullptr},
#ifdef LARKSPINE_HAVE_MIME
    {"attachment_suggested_name", attachment_suggested_name},
#else
    {"attachment_suggested_name", nullptr},
#endif
}};

std::string describe_type(const json::Json& value) { return std::string(json::type_name(value)); }

}  // namespace

// For example, command `settings_set`, key `settings` and message `bad` give: invalid args
// `settings` for command `settings_set`: bad.
std::string invalid_args_text(std::string_view command, std::string_view key, std::string_view message) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + std::string(message);
}

// Only the inner message; Args::value wraps it with the key and command once more through invalid.
std::string missing_key_message(std::string_view command, std::string_view key) {
  return "command " + std::string(command) + " missing required key " + std::string(key);
}

// Used on both paths of dispatch_command when a command arrives while the handle holds no state.
std::string state_not_managed_text(std::string_view command) {
  return "state not managed for field `state` on command `" + std::string(command) +
         "`. The start-up hook has not handed over the application state.";
}

// A null argument counts as missing. The key is checked before it is indexed, because a const
// lookup needs a key that exists. The pointer leads into args_, so it is valid only while those
// arguments live and stay unchanged.
std::expected<const json::Json*, std::string> Args::value(std::string_view key) const {
  const std::string k(key);
  if (!args_.is_object() || !args_.contains(k) || args_[k].is_null()) {
    return std::unexpected(invalid(key, missing_key_message(command_, key)));
  }
  return &args_[k];
}

// Does no conversion: the number 5 is refused, while "5" and an empty string are accepted. The
// result is a copy, independent of the arguments.
std::expected<std::string, std::string> Args::text(std::string_view key) const {
  auto v = value(key);
  if (!v) return std::unexpected(v.error());
  if (!(*v)->is_string()) return std::unexpected(invalid(key, "invalid type: " + describe_type(**v) + ", expected a string"));
  return (*v)->get<std::string>();
}

// Absent and null both give an empty optional, but a present value of another type is still an
// error. The absence test has to come first, since value reports a missing key as a failure.
std::expected<std::optional<std::string>, std::string> Args::optional_text(std::string_view key) const {
  const std::string k(key);
  if (!args_.is_object() || !args_.contains(k) || args_[k].is_null()) return std::optional<std::string>{};
  auto v = text(key);
  if (!v) return std::unexpected(v.error());
  return std::optional<std::string>{std::move(*v)};
}

// read_int decides whether the number fits into 32 unsigned bits; its message is wrapped so that
// it names the key and command.
std::expected<std::uint32_t, std::string> Args::u32(std::string_view key) const {
  auto v = value(key);
  if (!v) return std::unexpected(v.error());
  auto number = json::read_int<std::uint32_t>(**v);
  if (!number) return std::unexpected(invalid(key, number.error()));
  return *number;
}

// A present 0 is returned as a value and stays distinct from an absent key, which matters to
// callers that fill in a default.
std::expected<std::optional<std::uint32_t>, std::string> Args::optional_u32(std::string_view key) const {
  const std::string k(key);
  if (!args_.is_object() || !args_.contains(k) || args_[k].is_null()) return std::optional<std::uint32_t>{};
  auto v = u32(key);
  if (!v) return std::unexpected(v.error());
  return std::optional<std::uint32_t>{*v};
}

// Only true and false pass; 1 and "true" are refused.
std::expected<bool, std::string> Args::boolean(std::string_view key) const {
  auto v = value(key);
  if (!v) return std::unexpected(v.error());
  if (!(*v)->is_boolean()) return std::unexpected(invalid(key, "invalid type: " + describe_type(**v) + ", expected a boolean"));
  return (*v)->get<bool>();
}

// The success text is passed on as it is, so it must already be JSON. The error becomes the JSON
// text of a MailError object.
void answer(Responder& responder, const Result<std::string>& result) {
  if (result) return responder.resolve(*result);
  responder.reject_value(error_to_json_text(result.error()));
}

// The default is clamped as well. A request for 0 gives 1, 50 stays 50, and 1000 gives 500;
// without a request, a default of 100 gives 100.
std::uint32_t listing_limit(std::optional<std::uint32_t> requested, std::uint32_t default_limit) {
  return std::clamp<std::uint32_t>(requested.value_or(default_limit), 1, 500);
}

// The closure owns the invocation, so the arguments and responder live until the task has run. The
// app is held by reference and must outlive the task. The lambda is mutable because the body takes
// the invocation as non-const.
void spawn_task(AppHandle& app, Invocation invocation, std::function<void(AppHandle&, Invocation&)> body) {
  app.runtime().spawn([&app, invocation = std::move(invocation), body = std::move(body)]() mutable {
    body(app, invocation);
  });
}

// True means the command was taken, even if it was then rejected for lack of state. False means
// that nothing was answered here.
bool dispatch_command(AppHandle& app, Invocation invocation) {
  // The first match wins, so a second row with the same name would never be reached.
  const auto it = std::find_if(kCommands.begin(), kCommands.end(),
                               [&](const Command& c) { return c.name == invocation.command; });
  if (it == kCommands.end() || (it->main_body == nullptr && it->task_body == nullptr)) return false;

  if (it->task_body != nullptr) {
    spawn_task(app, std::move(invocation), [body = it->task_body](AppHandle& task_app, Invocation& inv) {
      // Looked up when the task starts and not when it is queued, so a state handed over in
      // between is still found. The local pointer keeps the state alive while the body runs.
      auto state = task_app.state();
      if (!state) return inv.responder->reject_text(state_not_managed_text(inv.command));
      body(task_app, inv, *state);
    });
    return true;
  }
  auto state = app.state();
  if (!state) {
    invocation.responder->reject_text(state_not_managed_text(invocation.command));
    return true;
  }
  // Runs on the calling thread and returns only when the body is done, so a slow body holds up the
  // caller.
  it->main_body(app, invocation, *state);
  return true;
}

}  // namespace larkspine::mail::desktop::commands
