// The compose dialog's rules: when it is blocked and why, the ComposeInput it
// sends, the attachment list entries, the send report's texts, the send
// decision and what closing would lose.
import { isMailError } from "../lib/errors.js";

export const PROTECTION_CHOICES = [
  ["when_possible", "Encrypt when possible"],
  ["required", "Require encryption"],
  ["sign_only", "Sign only"],
  ["clear", "Send clear"],
];

export const DRAFT_UNENCRYPTED_TEXT = "Drafts are stored by your mail provider without PGP encryption.";
export const DRAFT_SAVED_TEXT = "Draft saved to the provider. Drafts are not PGP-encrypted until you send them.";
export const CLEANUP_PENDING_TEXT = "Message sent successfully, but draft cleanup on server is pending.";

export const failedAttachmentsReason = (failed) =>
  `Failed to load draft attachment(s): ${failed.map((entry) => entry.filename).join(", ")}. Saving and sending are blocked to prevent data loss.`;

const REMOVED_REASON =
  "Draft attachments could not be loaded. Removing failed items does not recover missing data. Saving and sending remain blocked to preserve the original draft.";
const UNSUPPORTED_REASON =
  "This draft contains incomplete or unsupported content. Saving and sending are blocked to prevent data loss.";

// The block reason, or null when the dialog may save and send.
export function blockReason({ hasUnsupportedContent, unsupportedContentReason, failedAttachments, failedRemoved }) {
  if (failedAttachments.length > 0) return failedAttachmentsReason(failedAttachments);
  if (failedRemoved) return REMOVED_REASON;
  if (hasUnsupportedContent) return unsupportedContentReason || UNSUPPORTED_REASON;
  return null;
}

// The ComposeInput, keys in their declared order. The draft's HTML goes along
// only while the text body is as it was opened.
export function composeInput(state, reason) {
  return {
    account_id: state.accountId,
    to: state.to,
    cc: state.cc,
    bcc: state.bcc,
    subject: state.subject,
    body_text: state.body,
    body_html: state.body === state.initialBody ? (state.initialBodyHtml ?? null) : null,
    encryption: state.protection,
    attachment_paths: state.paths,
    existing_attachments: state.loaded,
    previous_draft: state.draftIdentity ?? null,
    has_unsupported_content: reason !== null,
    unsupported_content_reason: reason,
  };
}

// New paths after the open panel answered: one path, a list, or null when cancelled.
export function addPaths(paths, chosen) {
  if (chosen === null || chosen === undefined) return paths;
  const next = [...paths];
  for (const path of Array.isArray(chosen) ? chosen : [chosen]) {
    if (!next.includes(path)) next.push(path);
  }
  return next;
}

export function pathLabel(path) {
  const segments = String(path).split(/[/\\]/);
  return segments[segments.length - 1] || "Attachment";
}

// The decoded size of standard Base64 text, without decoding it.
export function base64Size(text) {
  const clean = String(text ?? "").replace(/[^A-Za-z0-9+/=]/g, "");
  if (clean.length === 0) return 0;
  const padding = clean.endsWith("==") ? 2 : clean.endsWith("=") ? 1 : 0;
  return Math.floor((clean.length * 3) / 4) - padding;
}

export const loadedSizeKb = (payload) => Math.round(base64Size(payload.bytes) / 1024);

// A failed draft attachment: index is the attachment's position in the draft.
export function failedAttachment(index, info, error) {
  let text = "Failed to download attachment";
  if (error && typeof error === "object" && typeof error.message === "string") text = error.message;
  else if (error !== null && error !== undefined && String(error)) text = String(error);
  return {
    index,
    filename: info?.filename || `attachment #${index + 1}`,
    mime_type: info?.mime_type || "application/octet-stream",
    size_bytes: info?.size_bytes ?? 0,
    error: text,
  };
}

export const everyoneAccepted = (report) =>
  report.data_accepted === true && (report.recipients ?? []).every((recipient) => recipient.accepted);

// Whether the outbox holds the message for some recipients: those the server
// refused for now are tried again later by the background pass.
export const waitsForRetry = (report) => (report?.recipients ?? []).some((recipient) => recipient.retry_queued === true);

export const OUTBOX_HEADLINE = "The message is waiting in the outbox and will be sent again later.";
export const OUTBOX_SOME_LINE = "It is waiting in the outbox for the recipients that will be retried.";

export function reportLines(report) {
  const encryption = report.encryption ?? {};
  const pgp = encryption.body_encrypted ? "encrypted" : encryption.signature === "Valid" ? "signed" : "not encrypted";
  const open = (report.recipients ?? []).filter((recipient) => !recipient.accepted);
  // Nobody took it, but nobody refused it for good either: it is not refused.
  const onlyRetries = open.length > 0 && open.every((recipient) => recipient.retry_queued === true);
  let headline = "The server did not accept the message.";
  if (report.data_accepted) headline = "Message accepted by the server.";
  else if (onlyRetries) headline = OUTBOX_HEADLINE;
  const lines = [headline];
  if (headline !== OUTBOX_HEADLINE && waitsForRetry(report)) lines.push(OUTBOX_SOME_LINE);
  lines.push(`PGP: ${pgp}`, report.sent_copy_saved ? "Sent copy saved to the provider." : "No Sent copy was saved.");
  for (const entry of report.recipients ?? []) {
    let line = `${entry.recipient}: `;
    if (entry.accepted) {
      line += "accepted";
    } else {
      line += entry.retry_queued === true ? "will be retried" : "rejected";
      if (entry.code !== null && entry.code !== undefined) line += ` (${entry.code})`;
      if (entry.detail) line += ` — ${entry.detail}`;
    }
    lines.push(line);
  }
  return lines;
}

// The back end puts a message that certainly was not delivered into the outbox
// and refuses the send with this diagnostic; the outbox then holds it.
const QUEUED_DIAGNOSTIC = "compose.queued_after_transient_failure";
export const queuedInOutbox = (failure) =>
  isMailError(failure) &&
  typeof failure.diagnostic === "string" &&
  (failure.diagnostic === QUEUED_DIAGNOSTIC || failure.diagnostic.startsWith(`${QUEUED_DIAGNOSTIC}.`));

// The back end refuses to seal a message whose protection needs the person's
// decision (a recipient without a usable key, or with a changed key, under
// "Encrypt when possible"); its message says which.
const UNRESOLVED_DECISION = "the send decision is unresolved; ask the user before sealing";
export const needsSendDecision = (failure) =>
  isMailError(failure) && failure.code === "PolicyViolation" && failure.diagnostic === UNRESOLVED_DECISION;

// The choices a send decision offers, each sending at once with that protection.
export const DECISION_CHOICES = [
  ["clear", "Send clear"],
  ["sign_only", "Send signed only"],
];

// What the person typed, as far as closing the dialog could lose it.
export const typedFields = (state) => ({
  to: state.to,
  cc: state.cc,
  bcc: state.bcc,
  subject: state.subject,
  body: state.body,
  paths: state.paths,
  loaded: state.loaded,
});

// Whether the fields differ from the last ones kept (as opened, saved as a
// draft, or sent with a Sent copy).
export function hasUnsavedText(state) {
  const now = typedFields(state);
  const kept = state.saved;
  if (!kept) return false;
  return Object.keys(now).some((key) => {
    const a = now[key];
    const b = kept[key];
    if (Array.isArray(a)) return a.length !== b.length || a.some((entry, index) => entry !== b[index]);
    return a !== b;
  });
}
