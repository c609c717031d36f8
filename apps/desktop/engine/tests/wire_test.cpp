/*
 * Pins the JSON that the engine hands to its front end: errors, provider presets, accounts,
 * protection details, opened messages and attachment payloads. A test fills a record, by hand or
 * through the MIME parser, passes it to a writer and checks the answer. Some tests compare the
 * exact text, so key order, spacing and null handling count; the message detail tests parse the
 * answer back, so they check values and not key order. The tests share no state and can run in any
 * order; two small helpers build parsed messages and turn optional strings into JSON.
 */
#include "wire/frontend_json.hpp"
#include <larkspine/mail/core/base64.hpp>
#include "wire/attachments.hpp"
#include <larkspine/mail/desktop/pgp_engine.hpp>
#include "wire/common.hpp"
#include "wire/messages.hpp"
#include <larkspine/mail/mime/parse.hpp>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

namespace larkspine::mail::desktop {
namespace {

TEST(ErrorJson, SevenKeysInAlphabeticalOrder) {
  // The correlation id, message and recommended action are spliced in from the error itself, so
  // the test pins keys, order and enum names but not the wording. The splice is raw: a message
  // with a quote or backslash in it would need escaping here to match.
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
  // On a const nlohmann value, operator[] with an absent key is undefined behaviour, so the ASSERT
  // ends the test before the lookup below.
  ASSERT_TRUE(value.contains("diagnostic"));
  EXPECT_TRUE(value["diagnostic"].is_null());
}

TEST(PresetView, EndpointsAndMailboxFlag) {
  // Without an SMTP endpoint the view keeps all three SMTP keys and fills them with an empty host,
  // port 0 and "implicit". A reader has to go by the empty host, since the TLS text alone looks
  // like a real setting.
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
  // Adding the SMTP endpoint is what turns has_mailbox from false to true; the credential kind is
  // changed as well to check a second enum name.
  both.smtp = PresetEndpoint{"smtp.example", 587, TlsMode::StartTlsRequired};
  both.credential_kind = CredentialKind::AppPasswordSubjectToTenantPolicy;
  auto view = clone_provider_preset(both);
  EXPECT_TRUE(view.has_mailbox);
  const std::string text = provider_preset_view_to_json(view);
  // Port and TLS mode are searched as one piece, which also pins that they stand next to each
  // other.
  EXPECT_NE(text.find(R"("smtp_port":587,"smtp_tls":"start_tls_required")"), std::string::npos);
  EXPECT_NE(text.find(R"("credential_kind":"AppPasswordSubjectToTenantPolicy")"), std::string::npos);

  // Both endpoints are still set here, so this shows that no_mailbox overrides them.
  both.no_mailbox = true;
  EXPECT_FALSE(clone_provider_preset(both).has_mailbox);
}

TEST(Account, KeysInOrderWithoutDisplayNameInAddress) {
  store::AccountRecord account;
  // Goes in with upper case hex digits and is expected back in lower case, 0F8FAD5B as 0f8fad5b.
  // The result is dereferenced without a check, so the literal has to stay a valid UUID.
  account.id = *parse_uuid("0F8FAD5B-D9CB-469F-A165-70867728950E");
  account.display_name = "Work";
  account.email_address = new_mailbox_address(std::string("Ada L"), "ada", "example.org");
  account.imap_config = {"imap.example.org", 993, TlsMode::Implicit, "ada@example.org", store::AuthMethod::Password};
  // The mode is made from the number 7 instead of a named enumerator, and is expected as
  // "plaintext_localhost_only". The SMTP user "other" must not show up: the single username key
  // takes the IMAP one.
  account.smtp_config = {"smtp.example.org", 25, static_cast<TlsMode>(7), "other", store::AuthMethod::Password};
  // The bracket already in the buffer must survive, because account_to_json appends to the string
  // and does not replace it. That lets a caller build an array in one buffer.
  std::string out = "[";
  account_to_json(account_view(account), out);
  EXPECT_EQ(out, R"([{"id":"0f8fad5b-d9cb-469f-a165-70867728950e","display_name":"Work",)"
                 R"("email_address":"ada@example.org","imap_host":"imap.example.org","imap_port":993,)"
                 R"("imap_tls":"implicit","smtp_host":"smtp.example.org","smtp_port":25,)"
                 R"("smtp_tls":"plaintext_localhost_only","username":"ada@example.org"})");
}

TEST(SecurityViewJson, EightKeysInOrderWithNulls) {
  // The writer adds its "encryption" key to an object that already holds others. ordered_json
  // keeps insertion order, so uid has to stay first; plain nlohmann::json would sort the keys.
  nlohmann::ordered_json object = {{"uid", 7}};
  // Fields not set below are part of the check: the two other encrypted flags come out false, and
  // the fingerprint and algorithm detail come out as null, not left out.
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
  // Two From fields with different addresses do not make the parse fail. The doubt shows up later,
  // as a null sender and one more warning.
  auto parsed = mime::parse_message(
      "From: Bank <security@bank.example>\nFrom: attacker@evil.example\nTo: me@example.org\nSubject: hi\n\nbody\n");
  ASSERT_TRUE(parsed.has_value());
  commands::MessageDetail detail;
  detail.uid = 9;
  detail.opened.message = std::move(*parsed);
  detail.opened.security.warnings = {"This message carried no signature, so its sender is unverified."};
  const auto value = nlohmann::json::parse(message_detail_to_json(detail));
  EXPECT_TRUE(value["from"].is_null());
  // Array comparison in nlohmann is ordered, so this fails if the header note comes before the
  // protection warning, as well as if either is missing.
  EXPECT_EQ(value["encryption"]["warnings"],
            nlohmann::json::parse(R"(["This message carried no signature, so its sender is unverified.",)"
                                  R"("This message has 2 From fields that differ (Bank <security@bank.example>, )"
                                  R"(attacker@evil.example). Which of them the sending server checked is not known, )"
                                  R"(so no sender is shown."])"));
}

// Uses EXPECT because ASSERT returns without a value and so does not compile in a function that
// returns one. After a failed parse the test is marked failed and the detail goes back with a
// default message. At most 200 bytes of the input are printed. Callers rely on uid 41 and
// uid_validity 7.
commands::MessageDetail parsed_detail(std::string_view raw) {
  auto parsed = mime::parse_message(raw);
  EXPECT_TRUE(parsed.has_value()) << raw.substr(0, 200);
  commands::MessageDetail detail;
  detail.uid = 41;
  detail.uid_validity = 7;
  if (parsed) detail.opened.message = std::move(*parsed);
  return detail;
}

// Keeps absent and empty apart: no value becomes JSON null, while an empty string becomes "".
nlohmann::json optional_json(const std::optional<std::string>& text) {
  return text ? nlohmann::json(*text) : nlohmann::json();
}

// The direct writer splices the escaped bodies between the other keys: the
// answer is one JSON object whose bodies and fields read back as given.
TEST(MessageDetailJson, ParsedMessagesReadBackAsTheirFields) {
  struct Case {
    std::string_view name;
    std::string raw;
    // Keys whose value the writer derives from the message, not copies.
    nlohmann::json derived;
  };
  // The inner pairs each start with a string, so nlohmann builds objects from them; a case lists
  // just the keys it cares about. 10:00 UTC on 1 January 2024 is 1704067200 + 36000 = 1704103200.
  // A missing Bcc gives an empty array, while a missing date gives null. Content counts as
  // unsupported for the message with an attachment and no text or HTML, but not for the one with
  // text beside its attachment, nor for the one with no body at all.
  const Case cases[] = {
      {"html with a remote image",
       "From: Ana <ana@example.org>\r\nTo: b@example.org, c@example.org\r\nCc: d@example.org\r\nSubject: news\r\n"
       "Date: Mon, 1 Jan 2024 10:00:00 +0000\r\nContent-Type: text/html; charset=utf-8\r\n\r\n"
       "<p class=\"x\">caf\xc3\xa9 \"quoted\" \\ <a href=\"https://example.org/a?b=1&c=2\">link</a></p>"
       "<img src=\"https://img.example.org/1.png\">\r\n\t\xe2\x80\xa8 \xf0\x9f\x93\xa7</p>\r\n",
       {{"to", {"b@example.org", "c@example.org"}},
        {"cc", {"d@example.org"}},
        {"bcc", nlohmann::json::array()},
        {"date_unix", 1704103200},
        {"blocked_remote_images", true},
        {"has_unsupported_content", false}}},
      {"text and a named attachment",
       "From: a@example.org\r\nSubject: =?UTF-8?B?w6l0w6k=?=\r\nMIME-Version: 1.0\r\n"
       "Content-Type: multipart/mixed; boundary=B\r\n\r\n--B\r\nContent-Type: text/plain; charset=iso-8859-1\r\n"
       "Content-Transfer-Encoding: quoted-printable\r\n\r\nd=E9j=E0 vu\ttab=0D=0A\"\\\r\n--B\r\n"
       "Content-Type: application/pdf; name=\"r\\\"e.pdf\"\r\nContent-Disposition: attachment\r\n"
       "Content-ID: <c1@example.org>\r\nContent-Transfer-Encoding: base64\r\n\r\nJVBERi0=\r\n--B--\r\n",
       {{"subject", "\xc3\xa9t\xc3\xa9"},
        {"from", "a@example.org"},
        {"date_unix", nullptr},
        {"blocked_remote_images", false},
        {"has_unsupported_content", false},
        {"unsupported_content_reason", nullptr}}},
      {"an attachment only",
       "From: a@example.org\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=B\r\n\r\n--B\r\n"
       "Content-Type: application/octet-stream; name=\"only.bin\"\r\n\r\nxyz\r\n--B--\r\n",
       {{"text", nullptr},
        {"sanitized_html", nullptr},
        {"has_unsupported_content", true},
        {"unsupported_content_reason", "Draft contains content that cannot be safely reconstructed in the editor."}}},
      {"two senders and no body",
       "From: a@example.org\r\nFrom: b@example.org\r\nSubject: no body\r\n\r\n",
       {{"from", nullptr}, {"subject", "no body"}, {"has_unsupported_content", false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const commands::MessageDetail detail = parsed_detail(c.raw);
    const mime::ParsedMessage& message = detail.opened.message;
    // parse throws on malformed JSON, so a body that breaks out of its string fails the test here.
    const auto value = nlohmann::json::parse(message_detail_to_json(detail));
    EXPECT_EQ(value["uid"], 41);
    EXPECT_EQ(value["uid_validity"], 7);
    EXPECT_EQ(value["flagged"], false);
    // Subject and bodies are compared with what the parser produced, so these lines test the
    // writer and not the decoding or the HTML sanitizing.
    EXPECT_EQ(value["subject"], optional_json(message.subject));
    EXPECT_EQ(value["text"], optional_json(message.text));
    EXPECT_EQ(value["sanitized_html"], optional_json(message.sanitized_html));
    // Stops on a size mismatch, since the loop below indexes the JSON array by the message's own
    // count.
    ASSERT_EQ(value["attachments"].size(), message.attachments.size());
    for (std::size_t i = 0; i < message.attachments.size(); ++i) {
      const auto& attachment = message.attachments[i];
      // The extra parentheses keep the commas inside the braces from being read as macro
      // arguments. Comparing whole objects also catches an additional key, which checks by key
      // would miss.
      EXPECT_EQ(value["attachments"][i], (nlohmann::json{{"filename", attachment.filename.name},
                                                         {"mime_type", attachment.mime_type},
                                                         {"size_bytes", attachment.size_bytes},
                                                         {"inline", attachment.inline_},
                                                         {"content_id", optional_json(attachment.content_id)}}));
    }
    for (const auto& [key, expected] : c.derived.items()) EXPECT_EQ(value[key], expected) << key;
  }
}

// The protection and the learned key, after the bodies, read back whole.
TEST(MessageDetailJson, ProtectionAndKeyFieldsReadBack) {
  commands::MessageDetail encrypted = parsed_detail("From: a@example.org\r\nSubject: s\r\n\r\nsecret\r\n");
  encrypted.flagged = true;
  // Filled by position: the three flags are body, subject and attachments. They share a type, so
  // swapping those members would still compile; the true, true, false pattern would reveal
  // attachments changing places with another, but not body with subject.
  encrypted.opened.security = {openpgp::EncryptionScheme::OpenPgp,
                               true,
                               true,
                               false,
                               openpgp::SignatureStatus::Valid,
                               std::string("ABCD 1234"),
                               std::string("RSA \"4096\""),
                               {"one", "two\nlines"}};
  encrypted.opened.learned_key = "-----BEGIN PGP PUBLIC KEY BLOCK-----\n...\n";
  encrypted.opened.key_change = openpgp::KeyUnchanged{};
  const auto value = nlohmann::json::parse(message_detail_to_json(encrypted));
  EXPECT_EQ(value["text"], "secret\r\n");
  EXPECT_EQ(value["flagged"], true);
  EXPECT_EQ(value["encryption"],
            nlohmann::json::parse(R"({"scheme":"OpenPgp","body_encrypted":true,)"
                                  R"("subject_encrypted":true,"attachments_encrypted":false,)"
                                  R"("signature":"Valid","signing_key_fingerprint":"ABCD 1234",)"
                                  R"("algorithm_detail":"RSA \"4096\"","warnings":["one","two\nlines"]})"));
  EXPECT_EQ(value["learned_pgp_key"], "-----BEGIN PGP PUBLIC KEY BLOCK-----\n...\n");
  // The expected text comes from key_change_text, so its wording is free to change; what is pinned
  // is that the writer puts that text under this key.
  EXPECT_EQ(value["pgp_key_change"], key_change_text(openpgp::KeyUnchanged{}));

  // No key was learned and no change recorded, so both keys must be present with null. Scheme and
  // signature are set by hand, as the writer reports the fields and needs no sealed message.
  commands::MessageDetail envelope = parsed_detail("From: a@example.org\r\n\r\nx");
  envelope.opened.security.scheme = openpgp::EncryptionScheme::LarkspineSecureEnvelope;
  envelope.opened.security.signature = openpgp::SignatureStatus::Invalid;
  const auto sealed = nlohmann::json::parse(message_detail_to_json(envelope));
  EXPECT_EQ(sealed["encryption"]["scheme"], "LarkspineSecureEnvelope");
  EXPECT_EQ(sealed["encryption"]["signature"], "Invalid");
  EXPECT_TRUE(sealed["learned_pgp_key"].is_null());
  EXPECT_TRUE(sealed["pgp_key_change"].is_null());
}

// Bodies with every byte JSON escapes, and text that is not UTF-8 (a stray
// byte, an overlong form, a surrogate, a cut sequence): the answer still
// parses, and each body reads back as itself, or with U+FFFD for what is not
// UTF-8, the other keys intact around it.
TEST(MessageDetailJson, BodiesWithEveryEscapeAndBadUtf8ReadBack) {
  // Built byte by byte because it starts with NUL, which would end a string made from a plain
  // literal. It covers 0x00 to 0x7F, so the quote and the backslash are in it too.
  std::string controls;
  for (int b = 0; b < 0x80; ++b) controls.push_back(static_cast<char>(b));
  struct Case {
    std::string body;
    std::string read_back;
  };
  // Counts of U+FFFD matter. C0 can never start a sequence, so C0 AF gives two; A0 may not follow
  // ED, so ED A0 80 gives three; E2 82 is a valid start that merely ends early, so it gives one.
  // The literal "a\xff" is split from "b" because b is a hex digit and would be taken into the
  // escape.
  const Case cases[] = {
      {controls, controls},
      {std::string(), std::string()},
      {"a\xff"
       "b",
       "a\xef\xbf\xbd"
       "b"},
      {"\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd"},
      {"\xed\xa0\x80x", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbdx"},
      {"end\xe2\x82", "end\xef\xbf\xbd"},
  };
  for (const Case& c : cases) {
    // PrintToString escapes NUL and other unprintable bytes, so a failing case can still be told
    // from the trace.
    SCOPED_TRACE(::testing::PrintToString(c.body));
    commands::MessageDetail raw;
    raw.uid = 3;
    raw.uid_validity = 9;
    // Set directly, without the parser, so the bytes reach the writer as they are.
    raw.opened.message.text = c.body;
    // The wrapping gives the cut sequence a second setting: in the text it meets the end of the
    // string, here it meets "<", which must not be swallowed with it.
    raw.opened.message.sanitized_html = "<p>" + c.body + "</p>";
    const auto value = nlohmann::json::parse(message_detail_to_json(raw));
    EXPECT_EQ(value["text"], c.read_back);
    EXPECT_EQ(value["sanitized_html"], "<p>" + c.read_back + "</p>");
    EXPECT_EQ(value["date_unix"], nullptr);
    EXPECT_EQ(value["attachments"], nlohmann::json::array());
    EXPECT_EQ(value["uid"], 3);
    EXPECT_EQ(value["uid_validity"], 9);
  }
}

// The answer is written directly; it reads as the JSON value of its fields,
// in their order, also for names that need escaping or are not UTF-8.
TEST(AttachmentPayloadJson, SameAsTheJsonValueOfItsFields) {
  std::string every_byte;
  // The counter is an int because an unsigned char would wrap from 255 to 0 and never end the
  // loop.
  for (int b = 0; b < 256; ++b) every_byte.push_back(static_cast<char>(b));
  // Between them the payloads cover arbitrary binary content, empty content, and a content id that
  // is absent, in need of escaping, or present but empty. The last must be written as "" and not
  // as null.
  const commands::AttachmentPayload payloads[] = {
      {"report \"final\".pdf", "application/pdf", every_byte, false, std::nullopt},
      {"caf\xc3\xa9\x01\xff.txt", "text/plain", "", true, std::string("<cid\\1@example.org>")},
      {"a", "b", "xy", false, std::string()}};
  for (const commands::AttachmentPayload& payload : payloads) {
    // ordered_json keeps the order of the assignments below, so that order is the expected key
    // order.
    nlohmann::ordered_json value = nlohmann::ordered_json::object();
    value["filename"] = payload.filename;
    value["mime_type"] = payload.mime_type;
    // The content travels as base64, so bytes that are not UTF-8 never meet the string escaping;
    // the file name does.
    value["bytes"] = base64_encode(std::string_view(payload.bytes));
    value["inline"] = payload.inline_;
    value["content_id"] = payload.content_id ? nlohmann::ordered_json(*payload.content_id) : nlohmann::ordered_json();
    // Compares text, not parsed values, so spacing and the choice of escapes must agree too. A
    // plain dump() would throw on the 0xFF in the second file name, as nlohmann is strict about
    // UTF-8 by default.
    EXPECT_EQ(attachment_payload_to_json(payload), dump_compact(value)) << payload.filename;
  }
}

}  // namespace
}  // namespace larkspine::mail::desktop
