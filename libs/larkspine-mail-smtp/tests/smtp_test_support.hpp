/*
 * Helpers that take an SMTP test through the whole client path. One shared test PKI supplies the
 * trust anchor, the trust goes into a client configuration, and a coroutine runs connect, submit
 * and quit over that configuration and hands back each step's result for the test to check.
 */
#pragma once

#include <larkspine/mail/policy/run_coroutine.hpp>
#include <larkspine/mail/policy/test_pki.hpp>
#include <larkspine/mail/policy/trust_for_testing.hpp>
#include <larkspine/mail/smtp/transport.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace larkspine::mail::smtp::testing {

using policy::testing::run_coroutine;

// Built on the first call and then shared, so the anchor in test_trust and whatever else a test
// takes from pki() belong to the same CA.
inline const policy::testing::TestPki& pki() {
  static const policy::testing::TestPki instance;
  return instance;
}

inline policy::TlsTrust test_trust() { return policy::TrustForTesting::only_anchor_for_testing(pki().ca().cert_pem); }

inline SmtpClientConfig config_for(TlsMode mode, std::uint16_t port, std::string host = "127.0.0.1",
                                   std::string user = "alice", std::string secret = "correct horse") {
  auto config = smtp_config_for_account(
      ServerLogin{std::move(host), std::move(user), SecretText(std::move(secret)), port, mode}, test_trust());
  EXPECT_TRUE(config);
  return std::move(*config);
}

inline std::string diagnostic_of(const MailError& error) { return error.diagnostic.value_or("<none>"); }

inline std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

struct SendResult {
  Result<void> connected;
  // Stays empty when there was neither a message nor a recipient, which tells "not tried" from
  // "tried and failed".
  std::optional<Result<SubmitOutcome>> submitted;
  std::optional<Result<void>> quit;
};

// connect, submit (when a message is given), quit: what the callers do.
inline asio::awaitable<SendResult> connect_submit_quit(SmtpClientConfig& config, std::string sender,
                                                       std::vector<std::string> recipients, std::string message) {
  // g++ 12 mishandles co_await inside a braced initialiser: await first.
  auto connected = co_await smtp_connect(config);
  SendResult result{std::move(connected), std::nullopt, std::nullopt};
  if (!message.empty() || !recipients.empty()) {
    const auto bytes = bytes_of(message);
    auto submitted = co_await submit_message(config, sender, recipients, bytes);
    result.submitted = std::move(submitted);
  }
  // Runs even after a failed connect or submit, so quit holds a result whenever the coroutine
  // completes.
  auto quit = co_await smtp_quit(config);
  result.quit = std::move(quit);
  co_return result;
}

}  // namespace larkspine::mail::smtp::testing
