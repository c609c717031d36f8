// An open IMAP session: connection set-up (implicit TLS, or greeting then
// STARTTLS, or plaintext to this computer), login and capabilities, and the
// state later commands check.
#pragma once

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "larkspine/crypto/secret_text.hpp"
#include "larkspine/mail/core/error.hpp"
#include "larkspine/mail/imap/capabilities.hpp"
#include "larkspine/mail/policy/connection.hpp"
#include "larkspine/mail/policy/hostname.hpp"
#include "larkspine/mail/policy/server_login.hpp"

namespace larkspine::mail::imap {

using ::larkspine::crypto::SecretText;
using policy::ServerLogin;

inline constexpr std::chrono::seconds kOperationTimeout{30};
inline constexpr std::chrono::seconds kBodyChunkTimeout{120};
// Tag of the CAPABILITY command sent before the protocol session exists.
inline constexpr std::string_view kPreSessionTag = "LK0001";

struct ImapSessionConfig {
  std::string host;
  std::string username;
  std::chrono::milliseconds operation_timeout = kOperationTimeout;
  std::chrono::milliseconds body_chunk_timeout = kBodyChunkTimeout;
  std::uint16_t port = 0;
  TlsMode tls_mode = TlsMode::Implicit;
  // Production only ever holds the compiled-in roots.
  policy::TlsTrust trust = policy::TlsTrust::compiled_roots();
};

struct ImapCredential {
  enum class Kind : std::uint8_t { Password, OAuthAccessToken };
  Kind kind = Kind::Password;
  SecretText secret;
};

struct SelectedMailbox {
  std::string name;
  std::uint32_t uid_validity = 0;
  bool uid_space_reset = false;
  bool read_only = false;
};

class ImapConnection;

class ImapSession {
 public:
  ImapSession(std::unique_ptr<ImapConnection> connection, const ImapSessionConfig& config,
              ImapCapabilities capabilities);
  ImapSession(ImapSession&&) noexcept;
  ImapSession& operator=(ImapSession&&) noexcept;
  ~ImapSession();

  [[nodiscard]] ImapConnection& connection() { return *connection_; }

  std::optional<SelectedMailbox> selection;
  std::chrono::milliseconds operation_timeout = kOperationTimeout;
  std::chrono::milliseconds body_chunk_timeout = kBodyChunkTimeout;
  ImapCapabilities capabilities;
  std::map<std::string, std::uint32_t> uid_validity_seen;
  bool closed = false;
  // ENABLE UTF8=ACCEPT has been accepted in this session.
  bool utf8_enabled = false;

 private:
  std::unique_ptr<ImapConnection> connection_;
};

// Opens a session for the login with the 30 s / 120 s timeouts; `trust` is
// the compiled-in roots unless a test built its own.
[[nodiscard]] asio::awaitable<Result<ImapSession>> open_imap_session(
    const ServerLogin& login, policy::TlsTrust trust = policy::TlsTrust::compiled_roots());

[[nodiscard]] asio::awaitable<Result<ImapSession>> connect_and_login(ImapSessionConfig config,
                                                                     ImapCredential credential);

// "user=" user 0x01 "auth=Bearer " token 0x01 0x01.
[[nodiscard]] SecretText xoauth2_initial_response(std::string_view user, std::string_view token);

[[nodiscard]] Result<void> ensure_session_open(const ImapSession& session);
[[nodiscard]] Result<void> ensure_mailbox_selected(const ImapSession& session);
[[nodiscard]] Result<void> ensure_writable_selection(const ImapSession& session);

}  // namespace larkspine::mail::imap
