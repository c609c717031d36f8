/*
 * Converts accounts, provider presets and account setup forms between JSON and the engine's types.
 * Writing goes through put_endpoint and reading through read_endpoint, so the IMAP and SMTP halves
 * share one naming scheme, and both directions take the TLS names from tls_mode_wire_name. Records
 * are read field by field, and the first failure is returned in place of a partly filled result.
 * The setup form also has its lengths checked, and its password is wiped from the source JSON
 * after reading.
 */
#include "wire/accounts.hpp"

#include <larkspine/crypto/secret_bytes.hpp>
#include <larkspine/mail/core/address.hpp>
#include "wire/common.hpp"

#include <array>

namespace larkspine::mail::desktop {

namespace {

void put_tls(nlohmann::ordered_json& out, const char* key, TlsMode mode) { out[key] = tls_mode_wire_name(mode); }

// The endpoint's three members, `<server>_host`, `<server>_port` and `<server>_tls`.
void put_endpoint(nlohmann::ordered_json& out, std::string_view server, const ServerEndpoint& endpoint) {
  // With "imap" the keys become imap_host, imap_port and imap_tls; the field lists further down
  // must spell them the same way.
  const std::string prefix(server);
  out[prefix + "_host"] = endpoint.host;
  out[prefix + "_port"] = endpoint.port;
  // The joined key is a temporary that lives until the end of this statement, long enough for
  // put_tls to use the pointer.
  put_tls(out, (prefix + "_tls").c_str(), endpoint.tls);
}

// The endpoint's three fields of a record, read in that order.
std::expected<ServerEndpoint, json::Error> read_endpoint(const json::ObjectReader& record, std::string_view server) {
  // The same prefix rule as put_endpoint, so a name changed in one must change in the other.
  const std::string prefix(server);
  ServerEndpoint endpoint;
  auto host = record.required_string(prefix + "_host");
  if (!host) return std::unexpected(host.error());
  endpoint.host = std::move(*host);
  auto port = record.required_uint<std::uint16_t>(prefix + "_port");
  if (!port) return std::unexpected(port.error());
  endpoint.port = *port;
  auto tls = read_tls_mode(record, prefix + "_tls");
  if (!tls) return std::unexpected(tls.error());
  endpoint.tls = *tls;
  return endpoint;
}

}  // namespace

// These names are both written and matched on reading, so changing one changes what input is
// accepted as well as what is sent. PlaintextLocalhostOnly is answered by the default branch.
std::string_view tls_mode_wire_name(TlsMode mode) {
  switch (mode) {
    case TlsMode::Implicit:
      return "implicit";
    case TlsMode::StartTlsRequired:
      return "start_tls_required";
    default:
      return "plaintext_localhost_only";
  }
}

std::expected<TlsMode, json::Error> read_tls_mode(const json::ObjectReader& record, std::string_view field) {
  auto name = record.required_string(field);
  if (!name) return std::unexpected(name.error());
  // Compares against the writer's own names, exactly and with case: "implicit" matches, "Implicit"
  // does not. A new mode has to be added to this list, to tls_mode_wire_name and to the error text
  // below.
  for (const TlsMode mode : {TlsMode::Implicit, TlsMode::StartTlsRequired, TlsMode::PlaintextLocalhostOnly}) {
    if (*name == tls_mode_wire_name(mode)) return mode;
  }
  return std::unexpected("unknown variant in field `" + std::string(field) +
                         "`, expected one of `implicit`, `start_tls_required`, `plaintext_localhost_only`");
}

// Appends instead of returning, so accounts_to_json can build a whole array in one string. The
// view carries no password.
void account_to_json(const Account& account, std::string& out) {
  // An ordered object keeps insertion order, so the order of the assignments below is the order of
  // keys in the output.
  nlohmann::ordered_json value = nlohmann::ordered_json::object();
  value["id"] = account.id;
  value["display_name"] = account.display_name;
  value["email_address"] = account.email_address;
  put_endpoint(value, "imap", account.imap);
  put_endpoint(value, "smtp", account.smtp);
  value["username"] = account.username;
  out += dump_compact(value);
}

std::string account_view_to_json(const Account& account) {
  std::string out;
  account_to_json(account, out);
  return out;
}

// Like the account view, the key order follows the assignments; the two endpoints use the same six
// keys as an account.
std::string provider_preset_view_to_json(const ProviderPresetView& view) {
  nlohmann::ordered_json value = nlohmann::ordered_json::object();
  value["label"] = view.label;
  value["has_mailbox"] = view.has_mailbox;
  put_endpoint(value, "imap", view.imap);
  put_endpoint(value, "smtp", view.smtp);
  value["credential_kind"] = view.credential_kind;
  value["note"] = view.note;
  return dump_compact(value);
}

std::string accounts_to_json(const std::vector<Account>& accounts) {
  std::string out = "[";
  for (std::size_t i = 0; i < accounts.size(); ++i) {
    // The comma goes before every element but the first, so two accounts give [a,b] with nothing
    // trailing.
    if (i != 0) out += ',';
    account_to_json(accounts[i], out);
  }
  out += ']';
  return out;
}

// The absent case is the bare JSON word null, not a quoted string, so the result is a valid JSON
// document either way.
std::string optional_preset_to_json(const std::optional<ProviderPresetView>& view) {
  return view ? provider_preset_view_to_json(*view) : std::string("null");
}

namespace {

// The order matters: an array-form record is matched to these names by position, read_setup_input
// takes the first two by index, and wipe_password expects the password to be last.
constexpr std::array<std::string_view, 10> kSetupFields = {"display_name", "email_address", "imap_host", "imap_port",
                                                           "imap_tls",     "smtp_host",     "smtp_port", "smtp_tls",
                                                           "username",     "password"};

// The password's copy in the invocation, in either form of the record.
void wipe_password(json::Json& value) {
  json::Json* password = nullptr;
  // The contains check comes first because indexing a mutable object with a missing key would
  // insert a null member.
  if (value.is_object() && value.contains("password")) password = &value["password"];
  // In the array form the password sits at index 9, the last of ten. The size check keeps the
  // index in range.
  if (value.is_array() && value.size() == kSetupFields.size()) password = &value[kSetupFields.size() - 1];
  // get_ref throws when the value is not a string, so the type is tested first; a password of
  // another type is left as it is.
  if (password != nullptr && password->is_string()) ::larkspine::crypto::wipe(password->get_ref<std::string&>());
}

// Takes the JSON as const and only copies out of it; wiping is left to decode_account_setup_input,
// which runs it after this returns.
std::expected<AccountSetupInput, json::Error> read_setup_input(const json::Json& value) {
  auto record = json::ObjectReader::open(value, kSetupFields, "AccountSetupInput");
  if (!record) return std::unexpected(record.error());
  AccountSetupInput input;
  // Paired by index with the first two names of kSetupFields, so the two lists must stay in step.
  std::string* texts[] = {&input.display_name, &input.email_address};
  for (std::size_t i = 0; i < 2; ++i) {
    auto text = record->required_string(kSetupFields[i]);
    if (!text) return std::unexpected(text.error());
    *texts[i] = std::move(*text);
  }
  auto imap = read_endpoint(*record, "imap");
  if (!imap) return std::unexpected(imap.error());
  input.imap = std::move(*imap);
  auto smtp = read_endpoint(*record, "smtp");
  if (!smtp) return std::unexpected(smtp.error());
  input.smtp = std::move(*smtp);
  auto username = record->required_string("username");
  if (!username) return std::unexpected(username.error());
  input.username = std::move(*username);
  auto password = record->required_string("password");
  if (!password) return std::unexpected(password.error());
  input.password = SecretText(std::move(*password));
  // Bounded before anything is sent: a server would be handed the address or
  // the password as its login, and the address is stored and shown.
  const struct {
    std::string_view field;
    std::size_t size;
    std::size_t limit;
  } lengths[] = {{"display_name", input.display_name.size(), kMaxDisplayNameBytes},
                 {"email_address", input.email_address.size(), kMaxAddressBytes},
                 {"imap_host", input.imap.host.size(), kMaxHostBytes},
                 {"smtp_host", input.smtp.host.size(), kMaxHostBytes},
                 {"username", input.username.size(), kMaxLoginBytes},
                 {"password", input.password.view().size(), kMaxLoginBytes}};
  // Sizes are in bytes, not characters, and a value exactly at its limit passes. The first field
  // over its limit, in table order, is the one reported.
  for (const auto& length : lengths) {
    if (length.size <= length.limit) continue;
    return std::unexpected("invalid length in field `" + std::string(length.field) + "`: longer than " +
                           std::to_string(length.limit) + " bytes");
  }
  return input;
}

// The setup form's fields with an id in front and no password. The first three names are read by
// index in decode_legacy_account.
constexpr std::array<std::string_view, 10> kLegacyFields = {"id",        "display_name", "email_address", "imap_host",
                                                            "imap_port", "imap_tls",     "smtp_host",     "smtp_port",
                                                            "smtp_tls",  "username"};

std::expected<store::LegacyAccountV1, json::Error> decode_legacy_account(const json::Json& value) {
  auto record = json::ObjectReader::open(value, kLegacyFields, "LegacyAccountV1");
  if (!record) return std::unexpected(record.error());
  store::LegacyAccountV1 account;
  // Follows the first three entries of kLegacyFields: id, display_name, email_address.
  std::string* texts[] = {&account.id, &account.display_name, &account.email_address};
  for (std::size_t i = 0; i < 3; ++i) {
    auto text = record->required_string(kLegacyFields[i]);
    if (!text) return std::unexpected(text.error());
    *texts[i] = std::move(*text);
  }
  auto imap = read_endpoint(*record, "imap");
  if (!imap) return std::unexpected(imap.error());
  // The legacy record keeps host, port and TLS mode as flat members, so the endpoint is taken
  // apart here instead of stored whole.
  account.imap_host = std::move(imap->host);
  account.imap_port = imap->port;
  account.imap_tls = imap->tls;
  auto smtp = read_endpoint(*record, "smtp");
  if (!smtp) return std::unexpected(smtp.error());
  account.smtp_host = std::move(smtp->host);
  account.smtp_port = smtp->port;
  account.smtp_tls = smtp->tls;
  auto username = record->required_string("username");
  if (!username) return std::unexpected(username.error());
  account.username = std::move(*username);
  return account;
}

}  // namespace

// The wipe must follow the read, which needs the password text, and it runs whether the read
// succeeded or failed. The result holds its own copy, so it is unaffected.
std::expected<AccountSetupInput, json::Error> decode_account_setup_input(json::Json& value) {
  auto input = read_setup_input(value);
  wipe_password(value);
  return input;
}

// All or nothing: one bad record fails the whole text and drops the entries already decoded. An
// empty array gives an empty list, not an error.
std::expected<std::vector<store::LegacyAccountV1>, json::Error> read_legacy_accounts(std::string_view text) {
  auto document = json::parse_strict(text);
  if (!document) return std::unexpected(document.error());
  if (!document->is_array()) return std::unexpected(json::invalid_type(*document, "a sequence"));
  std::vector<store::LegacyAccountV1> entries;
  for (const auto& value : *document) {
    auto entry = decode_legacy_account(value);
    if (!entry) return std::unexpected(entry.error());
    entries.push_back(std::move(*entry));
  }
  return entries;
}

std::expected<AccountIdInput, std::string> read_account_id(commands::Args& args) {
  auto account_id = args.text("accountId");
  if (!account_id) return std::unexpected(account_id.error());
  return AccountIdInput{std::move(*account_id)};
}

std::expected<AccountSetupInput, std::string> read_account_setup(commands::Args& args) {
  // The decoder takes the JSON by mutable reference because it wipes the password in place.
  return args.decoded_to_wipe("input", decode_account_setup_input);
}

std::expected<ProviderPresetInput, std::string> read_provider_preset(commands::Args& args) {
  auto address = args.text("address");
  if (!address) return std::unexpected(address.error());
  return ProviderPresetInput{std::move(*address)};
}

}  // namespace larkspine::mail::desktop
