// The compose request MailApp opens the dialog with: empty for a new message,
// prepared by composeDraftFor from the reader, and for a draft edit with the
// draft's attachments loaded one after the other.
import { api } from "../lib/api.js";
import { failedAttachment, failedAttachmentsReason } from "./composeRules.js";
import { NEW_MESSAGE, composeDraftFor } from "./drafts.js";

export const newComposeRequest = () => ({
  ...NEW_MESSAGE,
  draftIdentity: null,
  existingAttachments: [],
  failedAttachments: [],
});

export async function composeRequestFor(intent, message, { accountId, folder, ownAddress }) {
  const request = { ...newComposeRequest(), ...composeDraftFor(intent, message, ownAddress) };
  if (intent !== "edit_draft") return request;

  const loaded = [];
  const failed = [];
  const attachments = message.attachments ?? [];
  for (let index = 0; index < attachments.length; index += 1) {
    try {
      const payload = await api.attachmentGet({
        accountId,
        mailbox: folder,
        expectedUidValidity: message.uid_validity ?? 0,
        uid: message.uid,
        index,
      });
      loaded.push(payload);
    } catch (failure) {
      console.error("Failed to fetch draft attachment", index, failure);
      failed.push(failedAttachment(index, attachments[index], failure));
    }
  }
  request.existingAttachments = loaded;
  request.failedAttachments = failed;
  if (failed.length > 0 && !request.hasUnsupportedContent) {
    request.unsupportedContentReason = failedAttachmentsReason(failed);
  }
  if (message.uid_validity !== null && message.uid_validity !== undefined) {
    request.draftIdentity = { mailbox: folder, uid_validity: message.uid_validity, uid: message.uid };
  }
  return request;
}

// What makes a request a different dialog: a new one is created when it changes.
export const composeRequestKey = (request, accountId) =>
  [accountId, request.draftIdentity?.mailbox ?? "", request.draftIdentity?.uid ?? ""].join("\u0000");
