/*
 * Takes a connection from the TCP connect to a logged-in ImapSession, and holds the state checks
 * to be made before a session is used. connect_and_login_steps validates the endpoint, connects,
 * lets policy::secure_channel drive the IMAP side through ImapChannelHooks, restarts the tags,
 * logs in, and settles the capability list before the session takes over the connection. The steps
 * return their errors unlogged, and connect_and_login logs the one that ends the attempt. Command
 * lines and replies that hold a secret are built in buffers sized beforehand and wiped afterwards.
 */
#include "larkspine/mail/imap/session.hpp"

#include <functional>
#include <set>

#include "larkspine/crypto/secret_bytes.hpp"
#include "larkspine/mail/core/base64.hpp"
#include "larkspine/mail/core/log.hpp"
#include "larkspine/mail/imap/errors.hpp"
#include "larkspine/mail/imap/validate.hpp"
#include "larkspine/mail/policy/secure_channel.hpp"
#include "transport/imap_connection.hpp"

namespace larkspine::mail::imap {

namespace {

constexpr std::string_view kLogTarget = "larkspine_mail_imap::transport";

using policy::deadline_after;

// Logs the error and wraps it for return. Only the outermost step calls it; calling it in the
// helpers too would log the same failure twice.
std::unexpected<MailError> fail(MailError error) {
  log::warn(kLogTarget, error.diagnostic.value_or(""), {{"kind", std::string(kind_name(error.code))}});
  return std::unexpected(std::move(error));
}

// Sorts handshake failures by what the user can act on: a timeout counts as a network problem, a
// rejected certificate or unusable provider as failed validation, a bad server name as a wrong
// account setting. The remaining cases are I/O failures with the error class at the end of the
// code.
MailError tls_error(const policy::NetError& error) {
  using policy::NetFailure;
  switch (error.failure) {
    case NetFailure::Timeout:
      return imap_error(MailErrorKind::NetworkUnavailable, "imap.tls.handshake_timeout");
    case NetFailure::TlsRejected:
      return imap_error(MailErrorKind::TlsValidationFailed, "imap.tls.handshake_rejected");
    case NetFailure::TlsServerNameInvalid:
      return imap_error(MailErrorKind::AccountConfigurationInvalid, "imap.tls.server_name_invalid");
    case NetFailure::TlsProviderUnusable:
      return imap_error(MailErrorKind::TlsValidationFailed, "imap.tls.provider_unusable");
    // Both cases mean that the peer is gone, so they get a fixed class name instead of one derived
    // from error.code.
    case NetFailure::Closed:
    case NetFailure::NotConnected:
      return imap_error(MailErrorKind::ImapUnavailable, "imap.tls.handshake_io.UnexpectedEof");
    default:
      return imap_error(MailErrorKind::ImapUnavailable,
                        "imap.tls.handshake_io." + std::string(io_error_class_name(error.code)));
  }
}

MailError connect_error(const policy::NetError& error) {
  using policy::NetFailure;
  switch (error.failure) {
    case NetFailure::Timeout:
      return imap_error(MailErrorKind::NetworkUnavailable, "imap.connect.timeout");
    // A host without any address is reported under the I/O class InvalidInput, not under a class
    // taken from error.code.
    case NetFailure::NoAddress:
      return imap_io_error("InvalidInput", "connect");
    default:
      return imap_io_error(io_error_class_name(error.code), "connect");
  }
}

MailError plaintext_to_non_loopback() {
  return with_message(imap_error(MailErrorKind::TlsDowngradeRefused, "transport.plaintext_to_non_loopback"),
                      "Unencrypted mail connections are only permitted to this computer. This server is not on this "
                      "computer, so the connection was refused.");
}

// Response code and text of a refusal, as the login classifier reads it.
std::string refusal_text(const StatusResponse& status) {
  // With the code AUTHENTICATIONFAILED and the text "Invalid credentials" the result is
  // "AUTHENTICATIONFAILED Invalid credentials". Arguments, if there are any, stand between the
  // two.
  std::string text;
  if (status.code) {
    text = status.code->name;
    if (!status.code->arguments.empty()) text += ' ' + status.code->arguments;
    text += ' ';
  }
  text += status.text;
  return text;
}

// Meant for a status that is not OK, which each caller checks first. A NO carries its response
// code along with the text, a BAD its text alone, and anything else becomes a general I/O failure.
ImapFailure failure_of(const StatusResponse& status) {
  if (status.status == StatusKind::No) return {ImapFailure::Kind::No, {}, refusal_text(status)};
  if (status.status == StatusKind::Bad) return {ImapFailure::Kind::Bad, {}, status.text};
  return {ImapFailure::Kind::Io, "Other", {}};
}

// The greeting, one response. Capabilities listed in it count only for the
// STARTTLS offer, so only that flag is kept.
asio::awaitable<Result<std::optional<bool>>> read_imap_greeting(ImapConnection& connection, Clock::duration timeout) {
  auto response = co_await connection.read_response(deadline_after(timeout));
  if (!response) co_return std::unexpected(stream_failure_error(response.error(), "greeting"));
  const auto* status = std::get_if<StatusResponse>(&*response);
  // No command has been sent yet, so a tagged status cannot be an answer to anything and is no
  // greeting either.
  if (status == nullptr || status->tag) {
    co_return std::unexpected(imap_error(MailErrorKind::ImapUnavailable, "imap.greeting.not_a_greeting"));
  }
  // PREAUTH means that the session is already authenticated, where neither STARTTLS nor LOGIN is
  // allowed any more, so the connection cannot go through the steps that follow.
  if (status->status == StatusKind::PreAuth) {
    co_return std::unexpected(
        imap_error(MailErrorKind::AccountConfigurationInvalid, "imap.greeting.preauth_unsupported"));
  }
  if (status->status != StatusKind::Ok) {
    co_return std::unexpected(imap_error(MailErrorKind::ImapUnavailable, "imap.greeting.not_a_greeting"));
  }
  if (auto list = capability_list_of(*response)) {
    co_return std::optional<bool>{parse_capabilities(capability_strings(*list)).starttls};
  }
  // An empty optional means that the greeting listed no capabilities. That differs from false,
  // which means that it did list them and STARTTLS was not among them.
  co_return std::optional<bool>{};
}

// CAPABILITY with the fixed tag, before (and right after) STARTTLS.
asio::awaitable<Result<ImapCapabilities>> pre_session_capability(ImapConnection& connection, Clock::duration timeout) {
  const Clock::time_point deadline = deadline_after(timeout);
  // The line is written by hand because send_command would give it the connection's next tag; for
  // the same reason the line break has to be added here.
  std::string line(kPreSessionTag);
  line += " CAPABILITY\r\n";
  auto written = co_await connection.write(line, deadline);
  if (!written) co_return std::unexpected(stream_failure_error(written.error(), "capability"));
  std::vector<std::string> collected;
  auto done = co_await connection.await_tagged(kPreSessionTag, "capability", deadline, [&](Response& response) {
    const auto* status = std::get_if<StatusResponse>(&response);
    // Skips the tagged completion and any status other than OK, so a list inside the completion's
    // own code does not count.
    if (status != nullptr && (status->tag || status->status != StatusKind::Ok)) return Result<void>{};
    // The last list wins.
    if (auto list = capability_list_of(response)) collected = std::move(*list);
    return Result<void>{};
  });
  if (!done) co_return std::unexpected(std::move(done.error()));
  if (std::get<StatusResponse>(*done).status != StatusKind::Ok) {
    co_return std::unexpected(imap_error(MailErrorKind::ImapUnavailable, "imap.capability.refused"));
  }
  co_return parse_capabilities(capability_strings(collected));
}

// The IMAP side of the secure-channel set-up.
class ImapChannelHooks final : public policy::SecureChannelHooks {
 public:
  // Keeps only a reference, so the connection must outlive the hooks. connect_and_login_steps
  // declares the connection first for that reason.
  ImapChannelHooks(ImapConnection& connection, Clock::duration timeout) : connection_(connection), timeout_(timeout) {}

  asio::awaitable<Result<std::optional<bool>>> read_greeting() override {
    co_return co_await read_imap_greeting(connection_, timeout_);
  }

  // Passes on the STARTTLS flag alone. What is listed before login never reaches the session,
  // whose capabilities come from the login answer or a fresh query after it.
  asio::awaitable<Result<bool>> query_capabilities() override {
    auto capabilities = co_await pre_session_capability(connection_, timeout_);
    if (!capabilities) co_return std::unexpected(std::move(capabilities.error()));
    co_return capabilities->starttls;
  }

  // STARTTLS is the first command of its own protocol session (A0001).
  asio::awaitable<Result<void>> send_starttls() override {
    connection_.restart_tags();
    // Covers the command and its completion; the handshake that follows is not part of this time.
    const Clock::time_point deadline = deadline_after(timeout_);
    auto tag = co_await connection_.send_command("STARTTLS", deadline);
    if (!tag) co_return std::unexpected(stream_failure_error(tag.error(), "starttls"));
    auto done = co_await connection_.await_tagged(*tag, "starttls", deadline);
    if (!done) co_return std::unexpected(std::move(done.error()));
    const auto& status = std::get<StatusResponse>(*done);
    if (status.status != StatusKind::Ok) {
      co_return std::unexpected(map_imap_error(failure_of(status), "starttls", MailErrorKind::TlsDowngradeRefused));
    }
    co_return Result<void>{};
  }

  MailError peer_not_loopback(const std::optional<asio::ip::address>&) override { return plaintext_to_non_loopback(); }
  MailError tls_failed(const policy::NetError& error) override { return tls_error(error); }
  // Bytes that arrived in plaintext ahead of the handshake must not be taken for responses
  // protected by TLS, so they are turned into a refused downgrade. Their number plays no part in
  // the error.
  MailError data_before_handshake(std::size_t) override {
    return imap_error(MailErrorKind::TlsDowngradeRefused, "imap.starttls.data_before_handshake");
  }

 private:
  ImapConnection& connection_;
  Clock::duration timeout_;
};

// Appends `text` as an IMAP quoted string; `out` must have room reserved.
void append_quoted(std::string& out, std::string_view text) {
  // Puts a backslash before each quote or backslash, so a"b becomes "a\"b" and a character takes
  // two bytes at most. Line breaks are not escaped and cannot stand in a quoted string; the caller
  // has to refuse them beforehand, as login_with_password does.
  out += '"';
  for (char c : text) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  out += '"';
}

// Builds `text` in a buffer reserved up front, so no copy of a secret is
// left behind by a reallocation, and hands it over to a wiped holder.
SecretText secret_of(std::size_t capacity, const std::function<void(std::string&)>& build) {
  std::string text;
  // `capacity` must be at least what `build` appends. One byte too many makes the string
  // reallocate and leaves an unwiped piece of the secret in freed memory.
  text.reserve(capacity);
  build(text);
  // The holder has to be filled before the wipe that follows, which destroys the contents of
  // `text`.
  SecretText out(text);
  ::larkspine::crypto::wipe(text);
  return out;
}

// "LOGIN <user> <password>", both quoted.
SecretText login_command(std::string_view username, std::string_view password) {
  // The sum is the worst case: 6 for "LOGIN ", two bytes for each character in case all are
  // escaped, 3 for the quotes around the name and the blank, 2 for the quotes around the password.
  // For bob and a"b it reserves 23 bytes, of which 18 are used.
  return secret_of(6 + 2 * username.size() + 3 + 2 * password.size() + 2, [&](std::string& text) {
    text += "LOGIN ";
    append_quoted(text, username);
    text += ' ';
    append_quoted(text, password);
  });
}

asio::awaitable<Result<std::optional<std::vector<std::string>>>> login_with_password(ImapConnection& connection,
                                                                                     std::string_view username,
                                                                                     const SecretText& password,
                                                                                     Clock::duration timeout) {
  auto has_line_break = [](std::string_view text) {
    return text.find('\r') != std::string_view::npos || text.find('\n') != std::string_view::npos;
  };
  // A line break would end the LOGIN line early, and the server would read the rest as another
  // command. The check comes before anything is sent.
  if (has_line_break(username) || has_line_break(password.view())) {
    co_return std::unexpected(
        map_imap_error({ImapFailure::Kind::ArgumentInvalid, {}, {}}, "login", MailErrorKind::AuthenticationFailed));
  }
  const Clock::time_point deadline = deadline_after(timeout);
  const SecretText command = login_command(username, password.view());
  auto tag = co_await connection.send_command(command.view(), deadline);
  if (!tag) co_return std::unexpected(stream_failure_error(tag.error(), "login"));
  auto done = co_await connection.await_tagged(*tag, "login", deadline, [](Response& response) -> Result<void> {
    // A refusal ends the login whatever its tag.
    const auto* status = std::get_if<StatusResponse>(&response);
    // An OK passes through, because await_tagged decides whether its tag is the right one. An
    // untagged NO or BAD is only a notice and does not end the login.
    if (status == nullptr || !status->tag || status->status == StatusKind::Ok) return {};
    return std::unexpected(map_imap_error(failure_of(*status), "login", MailErrorKind::AuthenticationFailed));
  });
  if (!done) co_return std::unexpected(std::move(done.error()));
  // Returns only a list that came with the completion itself. One sent as a separate untagged
  // response during the login is not kept, and the caller then asks with CAPABILITY.
  co_return capability_list_of(*done);
}

asio::awaitable<Result<std::optional<std::vector<std::string>>>> authenticate_xoauth2(ImapConnection& connection,
                                                                                      std::string_view username,
                                                                                      const SecretText& token,
                                                                                      Clock::duration timeout) {
  // One deadline covers all rounds of the exchange, so repeated challenges do not buy the server
  // more time.
  const Clock::time_point deadline = deadline_after(timeout);
  auto tag = co_await connection.send_command("AUTHENTICATE XOAUTH2", deadline);
  if (!tag) co_return std::unexpected(stream_failure_error(tag.error(), "authenticate"));
  // Tells the first continuation request, which is answered with the credentials, from later ones,
  // which get an empty line.
  bool answered = false;
  for (;;) {
    // Returns either at a continuation request or at the tagged completion, and the loop handles
    // both.
    auto response = co_await connection.await_tagged(*tag, "authenticate", deadline, {}, /*until_continuation=*/true);
    if (!response) co_return std::unexpected(std::move(response.error()));
    if (const auto* challenge = std::get_if<ContinuationRequest>(&*response)) {
      // An empty challenge is normal for the first round. A non-empty one has to be valid base64,
      // but its decoded content is not used.
      if (!challenge->text.empty() && !base64_decode_strict(challenge->text)) {
        co_return std::unexpected(
            map_imap_error({ImapFailure::Kind::Unparseable, {}, {}}, "authenticate", MailErrorKind::OAuthFailed));
      }
      // After a rejected token, XOAUTH2 servers send the error details as a second challenge and
      // hold back the tagged NO until they get an empty reply. Without this line the exchange
      // would hang until the deadline.
      SecretText reply("\r\n");
      if (!answered) {
        const SecretText initial = xoauth2_initial_response(username, token.view());
        std::string encoded = base64_encode(initial.view());
        // The size is exact: the encoded text plus the line break. The encoded string is as secret
        // as the token, since base64 can be reversed, and is therefore wiped right after this.
        reply = secret_of(encoded.size() + 2, [&](std::string& text) {
          text += encoded;
          text += "\r\n";
        });
        ::larkspine::crypto::wipe(encoded);
      }
      answered = true;
      auto written = co_await connection.write(reply.view(), deadline);
      if (!written) co_return std::unexpected(stream_failure_error(written.error(), "authenticate"));
      continue;
    }
    const auto& status = std::get<StatusResponse>(*response);
    if (status.status != StatusKind::Ok) {
      co_return std::unexpected(map_imap_error(failure_of(status), "authenticate", MailErrorKind::OAuthFailed));
    }
    co_return capability_list_of(*response);
  }
}

asio::awaitable<Result<std::vector<std::string>>> library_capability(ImapConnection& connection,
                                                                     Clock::duration timeout) {
  const Clock::time_point deadline = deadline_after(timeout);
  auto tag = co_await connection.send_command("CAPABILITY", deadline);
  if (!tag) co_return std::unexpected(stream_failure_error(tag.error(), "capability"));
  // Merges all the lists received, unlike pre_session_capability, where the last one replaces the
  // others. The set drops duplicates and sorts the names.
  std::set<std::string> gathered;
  auto done = co_await connection.await_tagged(*tag, "capability", deadline, [&](Response& response) {
    if (const auto* data = std::get_if<CapabilityData>(&response)) {
      gathered.insert(data->capabilities.begin(), data->capabilities.end());
    }
    return Result<void>{};
  });
  if (!done) co_return std::unexpected(std::move(done.error()));
  const auto& status = std::get<StatusResponse>(*done);
  if (status.status != StatusKind::Ok) {
    co_return std::unexpected(map_imap_error(failure_of(status), "capability", MailErrorKind::MailboxStateInvalid));
  }
  co_return capability_strings(gathered);
}

asio::awaitable<Result<ImapSession>> connect_and_login_steps(const ImapSessionConfig& config,
                                                             const ImapCredential& credential) {
  auto endpoint = policy::validate_transport_endpoint(config.host, config.port, config.tls_mode);
  if (!endpoint) co_return std::unexpected(std::move(endpoint.error()));
  // Applies to each step on its own, not to the whole set-up: with 30 s, the connect may take up
  // to 30 s and the login another 30 s.
  const Clock::duration timeout = config.operation_timeout;

  auto tcp = co_await policy::Connection::connect(endpoint->host, endpoint->port, deadline_after(timeout));
  if (!tcp) co_return std::unexpected(connect_error(tcp.error()));
  // Held by pointer so that the object stays in place while the hooks and the stream refer to it,
  // and ownership can pass to the session at the end.
  auto connection = std::make_unique<ImapConnection>(std::move(*tcp));
  ImapChannelHooks hooks(*connection, timeout);
  // Has to succeed before the credential is touched; on failure the function returns and nothing
  // of the login has been sent.
  auto channel = co_await policy::secure_channel(connection->stream(), *endpoint, config.trust, timeout, hooks);
  if (!channel) co_return std::unexpected(std::move(channel.error()));

  // LOGIN opens a new protocol session: A0001 again.
  connection->restart_tags();
  Result<std::optional<std::vector<std::string>>> login_caps;
  // Any kind other than Password is treated as an OAuth token.
  if (credential.kind == ImapCredential::Kind::Password) {
    login_caps = co_await login_with_password(*connection, config.username, credential.secret, timeout);
  } else {
    login_caps = co_await authenticate_xoauth2(*connection, config.username, credential.secret, timeout);
  }
  if (!login_caps) co_return std::unexpected(std::move(login_caps.error()));
  std::vector<std::string> texts;
  // Two layers are in play: the error case has already returned, and an empty optional means that
  // the login brought no list, which costs one more round trip for CAPABILITY.
  if (*login_caps) {
    // The set gives this list the same form as the one from library_capability: sorted and without
    // duplicates.
    const std::set<std::string> unique(login_caps->value().begin(), login_caps->value().end());
    texts = capability_strings(unique);
  } else {
    auto listed = co_await library_capability(*connection, timeout);
    if (!listed) co_return std::unexpected(std::move(listed.error()));
    texts = std::move(*listed);
  }
  co_return ImapSession(std::move(connection), config, parse_capabilities(std::move(texts)));
}

}  // namespace

ImapSession::ImapSession(std::unique_ptr<ImapConnection> connection, const ImapSessionConfig& config,
                         ImapCapabilities caps)
    : operation_timeout(config.operation_timeout),
      body_chunk_timeout(config.body_chunk_timeout),
      capabilities(std::move(caps)),
      connection_(std::move(connection)) {}
// Defaulted here, where the ImapConnection header is included, because destroying the owned
// connection needs its complete type.
ImapSession::ImapSession(ImapSession&&) noexcept = default;
ImapSession& ImapSession::operator=(ImapSession&&) noexcept = default;
ImapSession::~ImapSession() = default;

SecretText xoauth2_initial_response(std::string_view user, std::string_view token) {
  // The sum is exact: "user=" is 5, the separator 1, "auth=Bearer " 12 and the end 2, so bob with
  // a token of 3 characters takes 26 bytes. Change it together with the text below. The result is
  // not base64 yet; the caller encodes it.
  return secret_of(5 + user.size() + 1 + 12 + token.size() + 2, [&](std::string& text) {
    text += "user=";
    text += user;
    // Appended on its own because a hex escape takes every hex digit after it: in "\x01auth" the a
    // would become part of the escape.
    text += '\x01';
    text += "auth=Bearer ";
    text += token;
    text += "\x01\x01";
  });
}

// Takes both arguments by value, so they live in this coroutine's frame while
// connect_and_login_steps works on references to them.
asio::awaitable<Result<ImapSession>> connect_and_login(ImapSessionConfig config, ImapCredential credential) {
  auto session = co_await connect_and_login_steps(config, credential);
  if (!session) co_return fail(std::move(session.error()));
  co_return session;
}

asio::awaitable<Result<ImapSession>> open_imap_session(const ServerLogin& login, policy::TlsTrust trust) {
  // The fields not set below, the timeouts among them, keep the defaults of ImapSessionConfig.
  // This entry point logs in with a password only.
  ImapSessionConfig config;
  config.host = login.host;
  config.username = login.username;
  config.port = login.port;
  config.tls_mode = login.tls_mode;
  config.trust = std::move(trust);
  ImapCredential credential{ImapCredential::Kind::Password, login.secret};
  co_return co_await connect_and_login(std::move(config), std::move(credential));
}

Result<void> ensure_session_open(const ImapSession& session) {
  if (session.closed) return std::unexpected(imap_error(MailErrorKind::ImapUnavailable, "imap.session_closed"));
  return {};
}

// The three checks build on each other, and the first that fails decides the error: closed
// session, nothing selected, UIDs reset, then read-only selection.
Result<void> ensure_mailbox_selected(const ImapSession& session) {
  if (auto open = ensure_session_open(session); !open) return open;
  // Must come before the next check, which reads through the selection.
  if (!session.selection) {
    return std::unexpected(imap_error(MailErrorKind::MailboxStateInvalid, "imap.no_mailbox_selected"));
  }
  // After a reset, UIDs learned earlier may name other messages, so the selection counts as
  // unusable although it is still there.
  if (session.selection->uid_space_reset) {
    return std::unexpected(imap_error(MailErrorKind::UidValidityChanged, "imap.uid_space_reset"));
  }
  return {};
}

Result<void> ensure_writable_selection(const ImapSession& session) {
  if (auto selected = ensure_mailbox_selected(session); !selected) return selected;
  // The selection can be read without a further test, because ensure_mailbox_selected has just
  // confirmed that there is one.
  if (session.selection->read_only) {
    return std::unexpected(imap_error(MailErrorKind::MailboxStateInvalid, "imap.write_on_read_only_selection"));
  }
  return {};
}

}  // namespace larkspine::mail::imap
