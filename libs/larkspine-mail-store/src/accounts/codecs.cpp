/*
 * Turns account settings into JSON text and back, and maps the account enums to the fixed names
 * they are stored under. Decoding goes through json::parse_strict, then a reader that checks the
 * shape and fields, and a failure in either step is returned as a decode error carrying an area
 * name. Encoding of records goes through a JsonWriter whose failure shows only at finish, while
 * the policies are built as plain strings. Each enum has a single name table used in both
 * directions, so a changed spelling there makes text written earlier fail to decode.
 */
#include <array>

#include "accounts/codecs_internal.hpp"
#include "larkspine/mail/core/json.hpp"
#include "larkspine/mail/store/accounts.hpp"
#include "sql/enum_names.hpp"
#include "sql/json_read.hpp"
#include "sql/json_write.hpp"
#include "sql/store_errors.hpp"

namespace larkspine::mail::store {
namespace {

constexpr std::string_view kArea = "accounts";

// These tables hold only names, so a name's position is its one link to an enumerator. Keep the
// order in step with the enum, and add new names where the new enumerator stands. The second
// template argument is the number of names and has to grow with the list.
constexpr detail::EnumNames<ProviderType, 8> kProviderTypes{
    {"GenericImap", "Gmail", "Microsoft365", "Fastmail", "ProtonBridge", "Stalwart", "LocalTest", "LarkspineRelay"}};
constexpr detail::EnumNames<SecurityState, 5> kSecurityStates{
    {"Ok", "NeedsReauthentication", "TlsProblem", "TokenExpired", "Disabled"}};
constexpr detail::EnumNames<SyncPolicy, 5> kSyncPolicies{
    {"ManualOnly", "HeadersOnly", "RecentBodies", "AllBodies", "FullOffline"}};
constexpr detail::EnumNames<RemoteContentPolicy, 2> kRemoteContentPolicies{{"BlockAlways", "BlockWithAllowList"}};
constexpr detail::EnumNames<DraftPolicy, 2> kDraftPolicies{{"LocalOnly", "SyncToServer"}};
constexpr detail::EnumNames<EncryptionPolicy, 6> kEncryptionPolicies{
    {"Never", "WhenPossible", "Required", "AskEveryTime", "SignOnly", "EncryptAndSign"}};
constexpr detail::EnumNames<TlsMode, 3> kTlsModes{{"Implicit", "StartTlsRequired", "PlaintextLocalhostOnly"}};
constexpr detail::EnumNames<AuthMethod, 3> kAuthMethods{{"Password", "AppPassword", "OAuth2"}};
// UnderSizeLimit is the one kind here that carries data. It is in the table so that its name can
// be looked up, but read_attachment_policy and encode_attachment_policy_json both give it a form
// of its own.
constexpr detail::EnumNames<AttachmentPolicyKind, 3> kAttachmentKinds{{"OnDemand", "UnderSizeLimit", "Never"}};

// The field lists name what a record may hold, and the readers hand them to ObjectReader::open
// along with the value. A field added to a writer also has to be added to its list and its reader.
constexpr std::array<std::string_view, 4> kAddressFields = {"display_name", "local_part", "domain",
                                                            "canonical_display"};
constexpr std::array<std::string_view, 5> kServerConfigFields = {"host", "port", "tls", "username", "auth"};
constexpr std::array<std::string_view, 1> kUnderSizeLimitFields = {"max_bytes"};

// Wraps a name in quotes without escaping it. That is enough for the enum names passed in here,
// which hold neither quotes nor backslashes; other text should go through JsonWriter::string.
std::string quoted(std::string_view name) {
  std::string text;
  text.reserve(detail::kJsonInitialCapacity);
  text += '"';
  text += name;
  text += '"';
  return text;
}

// Reads the fields one at a time and returns at the first failure, so a value with several bad
// fields reports only the earliest in this order. No partly filled ServerConfig reaches the
// caller.
std::expected<ServerConfig, json::Error> read_server_config(const json::Json& value) {
  auto reader = json::ObjectReader::open(value, kServerConfigFields, "ServerConfig");
  if (!reader) return std::unexpected(reader.error());
  auto host = reader->required_string("host");
  if (!host) return std::unexpected(host.error());
  // Read at the width of the port itself, 16 bits, so no narrowing is needed later; 65535 is the
  // highest value it can hold.
  auto port = reader->required_uint<std::uint16_t>("port");
  if (!port) return std::unexpected(port.error());
  auto tls_value = reader->required_value("tls");
  if (!tls_value) return std::unexpected(tls_value.error());
  // The first star unwraps the expected result and the second reaches the JSON value behind it.
  // The name is then looked up in the same table that encode_server_config_json writes from.
  auto tls = detail::read_named_enum(**tls_value, "tls", kTlsModes.parser());
  if (!tls) return std::unexpected(tls.error());
  auto username = reader->required_string("username");
  if (!username) return std::unexpected(username.error());
  auto auth_value = reader->required_value("auth");
  if (!auth_value) return std::unexpected(auth_value.error());
  auto auth = detail::read_named_enum(**auth_value, "auth", kAuthMethods.parser());
  if (!auth) return std::unexpected(auth.error());
  return ServerConfig{std::move(*host), *port, *tls, std::move(*username), *auth};
}

// Accepts two shapes: a bare name such as "OnDemand", or an object with one key naming the kind.
// For example {"UnderSizeLimit":{"max_bytes":1048576}} gives a limit of 1048576, and
// {"Never":null} means the same as "Never".
std::expected<AttachmentPolicy, json::Error> read_attachment_policy(const json::Json& value) {
  if (value.is_string()) {
    auto kind = kAttachmentKinds.parse(value.get<std::string>());
    // UnderSizeLimit carries a field and cannot be a bare name.
    if (!kind || *kind == AttachmentPolicyKind::UnderSizeLimit) {
      return std::unexpected(std::string("unknown variant in attachment policy"));
    }
    // The limit has no meaning for the kinds without a field, so it is set to 0, and the encoder
    // does not write it for them.
    return AttachmentPolicy{*kind, 0};
  }
  // An empty object and one with two keys are both refused, since neither names exactly one kind.
  // This also means begin() below has an entry to point at.
  if (!value.is_object() || value.size() != 1) {
    return std::unexpected(json::invalid_type(value, "enum AttachmentPolicy"));
  }
  const auto entry = value.begin();
  const std::string& name = entry.key();
  const json::Json& inner = entry.value();
  auto kind = kAttachmentKinds.parse(name);
  if (!kind) return std::unexpected(std::string("unknown variant in attachment policy"));
  // A kind without a field may appear as a key only with null as its value; {"Never":{}} is an
  // error.
  if (*kind != AttachmentPolicyKind::UnderSizeLimit) {
    if (!inner.is_null()) return std::unexpected(json::invalid_type(inner, "unit variant"));
    return AttachmentPolicy{*kind, 0};
  }
  auto reader = json::ObjectReader::open(inner, kUnderSizeLimitFields, "variant UnderSizeLimit");
  if (!reader) return std::unexpected(reader.error());
  auto max_bytes = reader->required_uint<std::uint64_t>("max_bytes");
  if (!max_bytes) return std::unexpected(max_bytes.error());
  return AttachmentPolicy::under_size_limit(*max_bytes);
}

// Shared decoder for the policies that are just a name. The table passed in fixes the enum type,
// and what is the label handed to the name reader along with the value.
template <class E, std::size_t N>
Result<E> decode_unit_policy(std::string_view json_text, const detail::EnumNames<E, N>& names, std::string_view what) {
  auto value = json::parse_strict(json_text);
  if (!value) return std::unexpected(detail::json_decode_failed(kArea, value.error()));
  auto parsed = detail::read_named_enum(*value, what, names.parser());
  if (!parsed) return std::unexpected(detail::json_decode_failed(kArea, parsed.error()));
  return *parsed;
}

}  // namespace

namespace detail {

std::expected<MailboxAddress, json::Error> read_mailbox_address(const json::Json& value) {
  auto reader = json::ObjectReader::open(value, kAddressFields, "MailboxAddress");
  if (!reader) return std::unexpected(reader.error());
  // There are two levels here: the outer result says whether the read failed, the inner optional
  // whether there is a name at all. A missing name is therefore not an error, unlike the three
  // fields below.
  auto display_name = reader->optional_string("display_name");
  if (!display_name) return std::unexpected(display_name.error());
  auto local_part = reader->required_string("local_part");
  if (!local_part) return std::unexpected(local_part.error());
  auto domain = reader->required_string("domain");
  if (!domain) return std::unexpected(domain.error());
  auto canonical = reader->required_string("canonical_display");
  if (!canonical) return std::unexpected(canonical.error());
  // Taken as stored: the canonical text is not recomputed.
  MailboxAddress address;
  address.display_name = std::move(*display_name);
  address.local_part = std::move(*local_part);
  address.domain = std::move(*domain);
  address.canonical_display = std::move(*canonical);
  return address;
}

// Writes one complete object into a writer the caller owns and does not finish it, so an address
// can be placed inside a larger document. The keys must match kAddressFields.
void write_mailbox_address(JsonWriter& out, const MailboxAddress& address) {
  out.raw('{');
  // The true marks the first key of the object, which has no comma before it. The display_name key
  // is written even when the address has no name.
  out.key("display_name", true);
  out.optional_string(address.display_name);
  out.key("local_part");
  out.string(address.local_part);
  out.key("domain");
  out.string(address.domain);
  out.key("canonical_display");
  out.string(address.canonical_display);
  out.raw('}');
}

}  // namespace detail

// The area comes from the caller, so a failure is reported under the part of the store that asked,
// not always under accounts.
Result<std::string> encode_mailbox_address_json(std::string_view area, const MailboxAddress& address) {
  detail::JsonWriter out;
  detail::write_mailbox_address(out, address);
  auto text = std::move(out).finish();
  if (!text) return std::unexpected(detail::json_encode_failed(area, text.error()));
  return std::move(*text);
}

Result<MailboxAddress> decode_mailbox_address_json(std::string_view area, std::string_view json_text) {
  auto value = json::parse_strict(json_text);
  if (!value) return std::unexpected(detail::json_decode_failed(area, value.error()));
  auto address = detail::read_mailbox_address(*value);
  if (!address) return std::unexpected(detail::json_decode_failed(area, address.error()));
  return std::move(*address);
}

Result<std::string> encode_server_config_json(const ServerConfig& config) {
  detail::JsonWriter out;
  out.raw('{');
  out.key("host", true);
  out.string(config.host);
  out.key("port");
  out.uint(config.port);
  out.key("tls");
  out.string(kTlsModes.name(config.tls));
  out.key("username");
  out.string(config.username);
  out.key("auth");
  out.string(kAuthMethods.name(config.auth));
  out.raw('}');
  // The writer is used up here. This is the one point where a failure from any of the calls above
  // is seen, so the text must not be taken without this check.
  auto text = std::move(out).finish();
  if (!text) return std::unexpected(detail::json_encode_failed(kArea, text.error()));
  return std::move(*text);
}

Result<ServerConfig> decode_server_config_json(std::string_view json_text) {
  auto value = json::parse_strict(json_text);
  if (!value) return std::unexpected(detail::json_decode_failed(kArea, value.error()));
  auto config = read_server_config(*value);
  if (!config) return std::unexpected(detail::json_decode_failed(kArea, config.error()));
  return std::move(*config);
}

std::string encode_sync_policy_json(SyncPolicy policy) { return quoted(kSyncPolicies.name(policy)); }
std::string encode_remote_content_policy_json(RemoteContentPolicy policy) {
  return quoted(kRemoteContentPolicies.name(policy));
}
std::string encode_draft_policy_json(DraftPolicy policy) { return quoted(kDraftPolicies.name(policy)); }
std::string encode_encryption_policy_json(EncryptionPolicy policy) { return quoted(kEncryptionPolicies.name(policy)); }

// Mirrors read_attachment_policy: kinds without a field become a bare quoted name, and a limit of
// 1048576 becomes {"UnderSizeLimit":{"max_bytes":1048576}}. The number is written in full as
// decimal digits, with no rounding through a floating-point type.
std::string encode_attachment_policy_json(const AttachmentPolicy& policy) {
  if (policy.kind != AttachmentPolicyKind::UnderSizeLimit) return quoted(kAttachmentKinds.name(policy.kind));
  std::string text;
  text.reserve(detail::kJsonInitialCapacity);
  text += R"({"UnderSizeLimit":{"max_bytes":)";
  text += std::to_string(policy.max_bytes);
  text += "}}";
  return text;
}

Result<SyncPolicy> decode_sync_policy_json(std::string_view json_text) {
  return decode_unit_policy(json_text, kSyncPolicies, "sync_policy");
}
Result<RemoteContentPolicy> decode_remote_content_policy_json(std::string_view json_text) {
  return decode_unit_policy(json_text, kRemoteContentPolicies, "remote_content_policy");
}
Result<DraftPolicy> decode_draft_policy_json(std::string_view json_text) {
  return decode_unit_policy(json_text, kDraftPolicies, "draft_policy");
}
Result<EncryptionPolicy> decode_encryption_policy_json(std::string_view json_text) {
  return decode_unit_policy(json_text, kEncryptionPolicies, "encryption_policy");
}

Result<AttachmentPolicy> decode_attachment_policy_json(std::string_view json_text) {
  auto value = json::parse_strict(json_text);
  if (!value) return std::unexpected(detail::json_decode_failed(kArea, value.error()));
  auto policy = read_attachment_policy(*value);
  if (!policy) return std::unexpected(detail::json_decode_failed(kArea, policy.error()));
  return *policy;
}

std::string_view provider_type_name(ProviderType type) { return kProviderTypes.name(type); }
std::string_view security_state_name(SecurityState state) { return kSecurityStates.name(state); }
std::string_view tls_mode_name(TlsMode mode) { return kTlsModes.name(mode); }
std::string_view auth_method_name(AuthMethod method) { return kAuthMethods.name(method); }

// Takes the bare name as provider_type_name gives it, not JSON, so quotes around it would make the
// lookup fail. An unknown name is an error and does not fall back to a default provider.
Result<ProviderType> parse_provider_type(std::string_view name) {
  auto parsed = kProviderTypes.parse(name);
  if (!parsed) return std::unexpected(detail::store_failure(kArea, "variant_decode_failed"));
  return *parsed;
}

Result<SecurityState> parse_security_state(std::string_view name) {
  auto parsed = kSecurityStates.parse(name);
  if (!parsed) return std::unexpected(detail::store_failure(kArea, "variant_decode_failed"));
  return *parsed;
}

}  // namespace larkspine::mail::store
