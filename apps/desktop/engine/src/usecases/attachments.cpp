/*
 * Fetches one attachment of a message and, on request, writes it to disk. attachment_get loads the
 * account, fetches the raw message over IMAP and passes it to extract_attachment_from, which opens
 * at most one PGP/MIME layer, picks the part by index and checks it against the listing.
 * attachment_save wraps that: it checks the account and the destination first, then calls
 * attachment_get and gives the bytes to write_attachment_file. Nothing is kept between calls, so a
 * save fetches the message again.
 */
#include "usecases/attachments.hpp"

#include <larkspine/mail/core/log.hpp>
#include <larkspine/mail/desktop/atomic_write.hpp>
#include <larkspine/mail/desktop/log_targets.hpp>
#include <larkspine/mail/desktop/state/state.hpp>
#include <larkspine/mail/mime/filename.hpp>
#include <larkspine/mail/pgpmime/open.hpp>

#include <cerrno>
#include <cstring>

#include "imap_ops/reading.hpp"
#include "usecases/reading.hpp"
#include "usecases/with_account.hpp"

namespace larkspine::mail::desktop {

namespace {

MailError described(MailErrorKind kind, std::string_view message, std::string_view diagnostic) {
  return with_diagnostic(with_message(new_mail_error(kind), message), diagnostic);
}

// A header that does not parse yields no sender instead of an error, so the unwrapping goes on
// without one.
std::optional<MailboxAddress> sender_of(const std::string& raw) {
  // The header fields are enough: the body is reached through the PGP/MIME layer.
  auto parsed = mime::parse_message_header(std::string_view(raw));
  if (!parsed) return std::nullopt;
  return mime::message_sender(*parsed);
}

// The message as its attachments are listed: through one PGP/MIME layer when
// there is an engine.
Result<std::string> reach_content(std::string raw, const std::optional<LoadedPgpEngine>& loaded) {
  // With no engine the raw message goes back unopened, and the caller has to deal with any
  // PGP/MIME still in it.
  if (loaded) {
    const openpgp::AccountPgpEngine& engine = loaded->engine;
    // Comes before the kind is known, so once an engine is loaded a plain message needs an
    // identity too.
    if (!engine.identity) return std::unexpected(policy_violation_error("no identity is installed; cannot open mail"));
    const auto known = openpgp::list_contact_keys(engine);
    auto split = pgpmime::split_envelope(pgpmime::as_bytes(raw));
    if (!split) return std::unexpected(std::move(split.error()));
    auto fields = pgpmime::parse_header_lines(split->header_block);
    if (!fields) return std::unexpected(std::move(fields.error()));
    // A placeholder error: the encrypted and signed cases overwrite it, the plain case returns
    // early, so it survives just for a kind the switch does not name.
    Result<pgpmime::UnwrappedMessage> unwrapped = std::unexpected(internal_error("attachment.unreached"));
    switch (pgpmime::detect_pgp_mime(*fields)) {
      case pgpmime::PgpMimeKind::Encrypted:
        unwrapped = pgpmime::parse_multipart_encrypted(*fields, split->body, engine, known, sender_of(raw));
        break;
      case pgpmime::PgpMimeKind::Signed:
        // Checking a signature takes the contacts' keys alone; decrypting above also needs the
        // engine.
        unwrapped = pgpmime::parse_multipart_signed(*fields, split->body, known, sender_of(raw));
        break;
      case pgpmime::PgpMimeKind::Plain:
        return raw;
    }
    if (!unwrapped) return std::unexpected(std::move(unwrapped.error()));
    // From here the rebuilt inner message stands in for the fetched one, so attachment indexes
    // count its parts.
    raw.assign(unwrapped->rebuilt.begin(), unwrapped->rebuilt.end());
  }
  return raw;
}

}  // namespace

Result<commands::AttachmentPayload> extract_attachment_from(std::string raw,
                                                            const std::optional<LoadedPgpEngine>& engine,
                                                            std::uint32_t index) {
  auto content = reach_content(std::move(raw), engine);
  if (!content) return std::unexpected(std::move(content.error()));
  auto kind = pgpmime::classify_pgp_mime(pgpmime::as_bytes(*content));
  if (!kind) return std::unexpected(std::move(kind.error()));
  // One layer has been opened by now if there was an engine, so PGP/MIME found here is nested.
  // Without an engine this also stops a message that was never opened.
  if (*kind != pgpmime::PgpMimeKind::Plain) {
    return std::unexpected(described(MailErrorKind::PolicyViolation,
                                     "This file is inside nested encryption that Quillpost cannot unpack.",
                                     "attachment.inside_pgp_mime"));
  }
  // The listing and the part from one parse; the message's text goes once the parser has it.
  auto listing = mime::listed_attachment_content(std::move(*content), index);
  if (!listing) return std::unexpected(std::move(listing.error()));
  // Indexes start at 0: with two attachments, 0 and 1 pass and 2 is refused. The check has to
  // precede the lookup in the list below.
  if (index >= listing->attachments.size()) {
    return std::unexpected(described(MailErrorKind::MailboxStateInvalid,
                                     "That attachment is no longer part of this message.",
                                     "attachment.index_out_of_range"));
  }
  auto& part = listing->content;
  // The index is in the listing, yet the parser gave no content for it.
  if (!part) {
    return std::unexpected(described(MailErrorKind::AttachmentIntegrityFailed,
                                     "That attachment could not be read back from the message.",
                                     "attachment.part_not_found"));
  }
  const mime::ParsedAttachment& listed = listing->attachments[index];
  // Type, name and size must all agree with the list entry, so the bytes of one part are not
  // handed out under the name of another.
  if (part->mime_type != listed.mime_type || part->filename != listed.filename.name ||
      part->bytes.size() != listed.size_bytes) {
    return std::unexpected(described(MailErrorKind::AttachmentIntegrityFailed,
                                     "This attachment does not match what the message listed. It was not saved.",
                                     "attachment.listing_mismatch"));
  }
  // Name, type and bytes are moved out of the extracted part; the inline flag and content id come
  // from the list entry.
  return commands::AttachmentPayload{std::move(part->filename), std::move(part->mime_type), std::move(part->bytes),
                                     listed.inline_, listed.content_id};
}

asio::awaitable<Result<commands::AttachmentPayload>> attachment_get(commands::CommandContext& context,
                                                                    commands::AttachmentRef input) {
  state::AppState& state = context.state;
  Engine& engine = context.engine;
  auto loaded = with_account(state, input.account_id);
  if (!loaded) co_return std::unexpected(std::move(loaded.error()));
  // The engine is optional here: without one, attachments of plain messages can still be read.
  auto pgp = optional_pgp_engine(state, loaded->account, "pgp.engine_unavailable_reading_attachment");
  // An IMAP UID names the same message only while the mailbox's UIDVALIDITY is unchanged, so the
  // expected value travels with it.
  auto raw = co_await imap_ops::fetch_message_checked(loaded->take_imap_login(), engine.server_trust().imap,
                                                      input.mailbox, input.expected_uid_validity, input.uid);
  if (!raw) co_return std::unexpected(std::move(raw.error()));
  co_return extract_attachment_from(std::move(*raw), pgp, input.index);
}

Result<void> write_attachment_file(const std::string& destination, std::string_view bytes) {
  // Built once for the failing paths below. The user gets this general text, while the actual
  // cause goes to the log.
  const MailError failed =
      described(MailErrorKind::StorageFailure, "That file could not be written. Check the folder and try again.",
                "attachment.write_failed");
  const auto log_failure = [](std::string error) {
    log::error(kCommandsLogTarget, "attachment.write_failed", {{"error", std::move(error)}});
  };
  // Only a path the save panel can give: absolute, no NUL.
  if (destination.empty() || destination.front() != '/' || destination.find('\0') != std::string::npos) {
    // No system call has failed at this point, so EINVAL supplies the text for the log.
    log_failure(std::strerror(EINVAL));
    return std::unexpected(failed);
  }
  // Through a temporary file beside the target, renamed over it once synced:
  // a write that fails part-way (a full disk) leaves the old file whole.
  auto written = replace_file_atomically(destination, bytes, 0666);
  // Success means the new content is both written and renamed into place.
  if (written) return {};
  // The file is in place; only the folder's own sync failed.
  if (written.error().step == AtomicWriteStep::DirectorySync) {
    log::warn(kCommandsLogTarget, "attachment.directory_sync_failed", {{"error", written.error().text}});
    return {};
  }
  log_failure(written.error().text);
  return std::unexpected(failed);
}

asio::awaitable<Result<std::string>> attachment_save(commands::CommandContext& context,
                                                     commands::AttachmentSaveInput input) {
  const state::AppState& state = context.state;
  const Engine& engine = context.engine;
  // The account first, as every account command does; then the destination,
  // before anything is fetched: only a path the save panel returned in this
  // run is written, so the page cannot overwrite any other file.
  if (auto account = load_account(state, input.attachment.account_id); !account) {
    co_return std::unexpected(std::move(account.error()));
  }
  if (!engine.local_files().may_write(input.destination)) {
    co_return std::unexpected(described(MailErrorKind::PolicyViolation,
                                        "That place was not picked in the save panel. Save the attachment again.",
                                        "attachment.destination_not_picked"));
  }
  // Moves out just the attachment reference; the destination in the same input is still needed for
  // the write.
  auto payload = co_await attachment_get(context, std::move(input.attachment));
  if (!payload) co_return std::unexpected(std::move(payload.error()));
  if (auto written = write_attachment_file(input.destination, payload->bytes); !written) {
    co_return std::unexpected(std::move(written.error()));
  }
  // Answers with the attachment's own name from the message, which may differ from the file name
  // picked in the panel.
  co_return std::move(payload->filename);
}

// Works on the given name alone, with no account or fetch, so a name can be offered before the
// content is loaded.
Result<std::string> attachment_suggested_name(commands::CommandContext&, commands::SuggestedNameInput input) {
  return mime::safe_attachment_filename(input.name).name;
}

}  // namespace larkspine::mail::desktop
