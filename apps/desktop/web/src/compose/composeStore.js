// The compose dialog's state lives outside the dialog, in memory only, so that
// it survives the dialog leaving the screen while the app is locked; answers
// of commands that were in flight still land in it.
import { hasUnsavedText, typedFields } from "./composeRules.js";

export function initialComposeState(props) {
  const state = {
    accountId: props.accountId,
    to: props.initialTo ?? "",
    cc: props.initialCc ?? "",
    bcc: props.initialBcc ?? "",
    showBcc: Boolean(props.initialBcc),
    subject: props.initialSubject ?? "",
    initialBody: props.initialBody ?? "",
    body: props.initialBody ?? "",
    initialBodyHtml: props.initialBodyHtml ?? null,
    protection: "when_possible",
    paths: [],
    loaded: props.existingAttachments ?? [],
    failed: props.failedAttachments ?? [],
    failedRemoved: false,
    draftIdentity: props.draftIdentity ?? null,
    hasUnsupportedContent: props.hasUnsupportedContent === true,
    unsupportedContentReason: props.unsupportedContentReason ?? null,
    // Which action runs ("send", "save", "cleanup" or "retry-" + the failed
    // attachment's index), or null; every action waits while one runs.
    busy: null,
    error: null,
    // The back end's answer once it put the message into the outbox, or null:
    // the outbox holds the message from then on.
    queued: null,
    // Set once the server took the message data or the outbox holds it: a
    // second Send would deliver it twice, so Send stays off from then on.
    held: false,
    // The text of a send decision the person has to take, or null.
    decision: null,
    // Counts the answers to Send and Save draft, so a repeated answer shows anew.
    answers: 0,
    report: null,
    draftSaved: false,
    cleanupPending: false,
    // Closing asks first while the fields differ from `saved`.
    confirmClose: false,
  };
  return { ...state, saved: typedFields(state) };
}

export function createComposeStore(props) {
  let state = initialComposeState(props);
  const listeners = new Set();
  return {
    get: () => state,
    update(changes) {
      state = { ...state, ...(typeof changes === "function" ? changes(state) : changes) };
      for (const listener of listeners) listener();
    },
    subscribe(listener) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
  };
}

// Any way of closing the dialog (its Close and Done buttons, a key) goes
// through here: with unsaved text the dialog asks (Save draft / Discard / Keep
// editing) and true is returned; otherwise it may close at once.
export function askToClose(store) {
  if (!hasUnsavedText(store.get())) return false;
  store.update({ confirmClose: true });
  return true;
}

// The dialog's props from a compose request.
export function composeDialogProps(request, accountId) {
  return {
    accountId,
    initialTo: request.to,
    initialCc: request.cc,
    initialBcc: request.bcc,
    initialSubject: request.subject,
    initialBody: request.body,
    initialBodyHtml: request.bodyHtml,
    title: request.title,
    protectionNotice: request.protectionNotice,
    attachmentNotice: request.attachmentNotice,
    draftIdentity: request.draftIdentity,
    existingAttachments: request.existingAttachments,
    failedAttachments: request.failedAttachments,
    hasUnsupportedContent: request.hasUnsupportedContent,
    unsupportedContentReason: request.unsupportedContentReason,
  };
}
