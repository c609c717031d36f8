// The initial fields of the compose dialog for a reply, a reply to all, a
// forward or a draft edit, and the texts that go with them.
import { readerDate } from "../reader/protection.js";

const trimmed = (text) => (text ?? "").trim();

function prefixed(subject, prefix, marker) {
  const text = trimmed(subject);
  return text.toLowerCase().startsWith(marker) ? text : `${prefix}${text}`;
}

export const replySubject = (subject) => prefixed(subject, "Re: ", "re:");
export const forwardSubject = (subject) => prefixed(subject, "Fwd: ", "fwd:");

// The address between the last "<" and a ">" after it, else the whole text; trimmed.
export function bareAddress(text) {
  const value = text ?? "";
  const open = value.lastIndexOf("<");
  if (open !== -1) {
    const close = value.indexOf(">", open + 1);
    if (close !== -1) return value.slice(open + 1, close).trim();
  }
  return value.trim();
}

const sameAddress = (a, b) => bareAddress(a).toLowerCase() === bareAddress(b).toLowerCase();

// The recipients the dialog fills are bare addresses: the back end takes no
// display names, so "Bob <bob@example.net>" would fail the whole send.
const bareList = (addresses) => (addresses ?? []).map(bareAddress).filter(Boolean).join(", ");

// To and Cc of a reply to all: the sender in To, everyone else once in Cc,
// the own address nowhere; each as its bare address.
export function replyAllRecipients(message, ownAddress) {
  const isOwn = (address) => Boolean(ownAddress) && sameAddress(address, ownAddress);
  const to = message.from && !isOwn(message.from) ? [bareAddress(message.from)] : [];
  const taken = new Set(to.map((address) => address.toLowerCase()));
  const cc = [];
  for (const address of [...(message.to ?? []), ...(message.cc ?? [])]) {
    const bare = bareAddress(address);
    if (!bare || isOwn(address) || taken.has(bare.toLowerCase())) continue;
    taken.add(bare.toLowerCase());
    cc.push(bare);
  }
  return { to: to.join(", "), cc: cc.join(", ") };
}

export function forwardBody(message) {
  const lines = ["---------- Forwarded message ----------", `From: ${message.from || "(unknown sender)"}`];
  if (message.date_unix !== null && message.date_unix !== undefined) lines.push(`Date: ${readerDate(message.date_unix)}`);
  lines.push(`Subject: ${message.subject || "(no subject)"}`);
  if (message.to?.length) lines.push(`To: ${message.to.join(", ")}`);
  const text = trimmed(message.text) ? message.text : "(this message had no plain-text body)";
  return `\n\n${lines.join("\n")}\n\n${text}`;
}

export function forwardProtectionNotice(encryption) {
  const encrypted = encryption?.body_encrypted === true;
  const signed = encryption?.signature === "Valid" || encryption?.signature === "ValidUnverifiedKey";
  if (encrypted && signed) {
    return "This message reached you encrypted and signed. Forwarding it does NOT pass either on: Quillpost builds a new message from the decrypted text, protected only by the choice you make below, and the original sender’s signature cannot travel with it.";
  }
  if (encrypted) {
    return "This message reached you encrypted. Forwarding it does NOT pass that on: Quillpost builds a new message from the decrypted text, and it is protected only by the choice you make below. Pick an encrypted option, or these contents leave in the clear.";
  }
  if (signed) {
    return "The original sender’s signature cannot be forwarded. The recipient will have no proof of who wrote the quoted text.";
  }
  return null;
}

export function forwardAttachmentNotice(message) {
  const count = message.attachments?.length ?? 0;
  if (count === 0 || message.encryption?.body_encrypted !== true) return null;
  return `The ${count} attachment(s) on this message are inside its encryption and cannot be forwarded. Only the text below will be sent.`;
}

export const NEW_MESSAGE = Object.freeze({
  to: "",
  cc: "",
  bcc: "",
  subject: "",
  body: "",
  bodyHtml: null,
  title: "New message",
  protectionNotice: null,
  attachmentNotice: null,
  hasUnsupportedContent: false,
  unsupportedContentReason: null,
});

// The compose request for an intent on a message. Only a draft edit carries the
// message's unsupported-content flag: a reply or forward is written afresh, so
// a message made only of attachments does not block it.
export function composeDraftFor(intent, message, ownAddress) {
  const base = { ...NEW_MESSAGE };
  switch (intent) {
    case "reply":
      return { ...base, to: bareAddress(message.from), subject: replySubject(message.subject), title: "Reply" };
    case "reply_all":
      return { ...base, ...replyAllRecipients(message, ownAddress), subject: replySubject(message.subject), title: "Reply to all" };
    case "forward":
      return {
        ...base,
        subject: forwardSubject(message.subject),
        body: forwardBody(message),
        title: "Forward",
        protectionNotice: forwardProtectionNotice(message.encryption),
        attachmentNotice: forwardAttachmentNotice(message),
      };
    case "edit_draft":
      return {
        ...base,
        to: bareList(message.to),
        cc: bareList(message.cc),
        bcc: bareList(message.bcc),
        subject: message.subject ?? "",
        body: message.text ?? "",
        bodyHtml: message.sanitized_html ?? null,
        title: "Edit Draft",
        hasUnsupportedContent: message.has_unsupported_content === true,
        unsupportedContentReason: message.unsupported_content_reason ?? null,
      };
    default:
      throw new Error(`unknown compose intent ${intent}`);
  }
}
