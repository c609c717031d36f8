#include <larkspine/mail/desktop/frontend_json.hpp>
#include <larkspine/mail/core/base64.hpp>
#include <larkspine/mail/desktop/wire/attachments.hpp>
#include <larkspine/mail/desktop/wire/common.hpp>
#include <larkspine/mail/mime/parse.hpp>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

namespace larkspine::mail::desktop {
namespace {

TEST(ErrorJson, SevenKeysInAlphabeticalOrder) {
  const MailError error = with_diagnostic(new_mail_error(MailErrorKind::VaultLocked), "applock.locked");
  const std::string text = error_to_json_text(error);
  EXPECT_EQ(text, R"({"code":"VaultLocked","correlation_id":")" + error.correlation_id +
                      R"(","diagnostic":"applock.locked","message":")" + error.message + R"(","recommended_action":")" +
                      error.recommended_action + R"(","retryable":"AfterUserAction","severity":"Info"})");
  // No diagnostic: the key is there, with null.
  const MailError bare = new_mail_error(MailErrorKind::MailAccessDisabledByProvider);
  const auto value = error_to_json(bare);
  EXPECT_EQ(value.size(), 7u);
  EXPECT_EQ(value["code"], "MailAccessDisabledByProvider");
  ASSERT_TRUE(value.contains("diagnostic"));
  EXPECT_TRUE(value["diagnostic"].is_null());
}

TEST(PresetView, EndpointsAndMailboxFlag) {
  ProviderPreset imap_only{"imap-only.example",
                           "Imap only",
                           "note",
                           PresetEndpoint{"imap.example", 993, TlsMode::Implicit},
                           std::nullopt,
                           ProviderType::GenericImap,
                           CredentialKind::MailboxPassword,
                           false};
  EXPECT_EQ(provider_preset_view_to_json(clone_provider_preset(imap_only)),
            R"({"label":"Imap only","has_mailbox":false,"imap_host":"imap.example","imap_port":993,)"
            R"("imap_tls":"implicit","smtp_host":"","smtp_port":0,"smtp_tls":"implicit",)"
            R"("credential_kind":"MailboxPassword","note":"note"})");

  ProviderPreset both = imap_only;
  both.smtp = PresetEndpoint{"smtp.example", 587, TlsMode::StartTlsRequired};
  both.credential_kind = CredentialKind::AppPasswordSubjectToTenantPolicy;
  auto view = clone_provider_preset(both);
  EXPECT_TRUE(view.has_mailbox);
  const std::string text = provider_preset_view_to_json(view);
  EXPECT_NE(text.find(R"("smtp_port":587,"smtp_tls":"start_tls_required")"), std::string::npos);
  EXPECT_NE(text.find(R"("credential_kind":"AppPasswordSubjectToTenantPolicy")"), std::string::npos);

  both.no_mailbox = true;
  EXPECT_FALSE(clone_provider_preset(both).has_mailbox);
}

TEST(Account, KeysInOrderWithoutDisplayNameInAddress) {
  store::AccountRecord account;
  account.id = *parse_uuid("0F8FAD5B-D9CB-469F-A165-70867728950E");
  account.display_name = "Work";
  account.email_address = new_mailbox_address(std::string("Ada L"), "ada", "example.org");
  account.imap_config = {"imap.example.org", 993, TlsMode::Implicit, "ada@example.org", store::AuthMethod::Password};
  account.smtp_config = {"smtp.example.org", 25, static_cast<TlsMode>(7), "other", store::AuthMethod::Password};
  std::string out = "[";
  account_to_json(account_view(account), out);
  EXPECT_EQ(out, R"([{"id":"0f8fad5b-d9cb-469f-a165-70867728950e","display_name":"Work",)"
                 R"("email_address":"ada@example.org","imap_host":"imap.example.org","imap_port":993,)"
                 R"("imap_tls":"implicit","smtp_host":"smtp.example.org","smtp_port":25,)"
                 R"("smtp_tls":"plaintext_localhost_only","username":"ada@example.org"})");
}

TEST(SecurityViewJson, EightKeysInOrderWithNulls) {
  nlohmann::ordered_json object = {{"uid", 7}};
  openpgp::SecurityView view;
  view.scheme = openpgp::EncryptionScheme::OpenPgp;
  view.body_encrypted = true;
  view.signature = openpgp::SignatureStatus::ValidUnverifiedKey;
  view.warnings = {"signed by an unverified key"};
  security_view_to_json(object, view);
  EXPECT_EQ(object.dump(),
            R"({"uid":7,"encryption":{"scheme":"OpenPgp","body_encrypted":true,"subject_encrypted":false,)"
            R"("attachments_encrypted":false,"signature":"ValidUnverifiedKey","signing_key_fingerprint":null,)"
            R"("algorithm_detail":null,"warnings":["signed by an unverified key"]}})");
}

// A message whose sender is in doubt: no sender, and the reason among the
// warnings the protection box lists, after those of the protection itself.
TEST(MessageDetailJson, HeaderNotesFollowTheProtectionWarnings) {
  auto parsed = mime::parse_message(
      "From: Bank <security@bank.example>\nFrom: attacker@evil.example\nTo: me@example.org\nSubject: hi\n\nbody\n");
  ASSERT_TRUE(parsed.has_value());
  commands::MessageDetail detail;
  detail.uid = 9;
  detail.opened.message = std::move(*parsed);
  detail.opened.security.warnings = {"This message carried no signature, so its sender is unverified."};
  const auto value = nlohmann::json::parse(message_detail_to_json(detail));
  EXPECT_TRUE(value["from"].is_null());
  EXPECT_EQ(value["encryption"]["warnings"],
            nlohmann::json::parse(R"(["This message carried no signature, so its sender is unverified.",)"
                                  R"("This message has 2 From fields that differ (Bank <security@bank.example>, )"
                                  R"(attacker@evil.example). Which of them the sending server checked is not known, )"
                                  R"(so no sender is shown."])"));
}

// The answer is written directly; it reads as the JSON value of its fields,
// in their order, also for names that need escaping or are not UTF-8.
TEST(AttachmentPayloadJson, SameAsTheJsonValueOfItsFields) {
  std::string every_byte;
  for (int b = 0; b < 256; ++b) every_byte.push_back(static_cast<char>(b));
  const commands::AttachmentPayload payloads[] = {
      {"report \"final\".pdf", "application/pdf", every_byte, false, std::nullopt},
      {"caf\xc3\xa9\x01\xff.txt", "text/plain", "", true, std::string("<cid\\1@example.org>")},
      {"a", "b", "xy", false, std::string()}};
  for (const commands::AttachmentPayload& payload : payloads) {
    nlohmann::ordered_json value = nlohmann::ordered_json::object();
    value["filename"] = payload.filename;
    value["mime_type"] = payload.mime_type;
    value["bytes"] = base64_encode(std::string_view(payload.bytes));
    value["inline"] = payload.inline_;
    value["content_id"] = payload.content_id ? nlohmann::ordered_json(*payload.content_id) : nlohmann::ordered_json();
    EXPECT_EQ(attachment_payload_to_json(payload), dump_compact(value)) << payload.filename;
  }
}

}  // namespace
}  // namespace larkspine::mail::desktop
