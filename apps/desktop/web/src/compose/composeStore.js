// The compose dialog's state lives outside the dialog, in memory only, so that
// it survives the dialog leaving the screen while the app is locked; answers
// of commands that were in flight still land in it.
import { EDITING, composePhaseAfter } from "./composePhase.js";
import { hasUnsavedText, typedFields } from "./composeRules.js";

// `decision`: the text of a send decision the person has to take.
export const NO_ANSWER = Object.freeze({ serial: 0, error: null, decision: null, report: null, draftSaved: false });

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
    // What runs and what the message went through (see composePhase.js).
    phase: EDITING,
    // What the answer area shows: the answers to Send and Save draft, and
    // errors of other actions. `serial` counts the answers to Send and Save
    // draft, so a repeated answer shows anew.
    answer: NO_ANSWER,
  };
  // Closing asks first while the fields differ from `saved`.
  return { ...state, saved: typedFields(state) };
}

export function createComposeStore(props) {
  let state = initialComposeState(props);
  const listeners = new Set();
  function update(changes) {
    state = { ...state, ...(typeof changes === "function" ? changes(state) : changes) };
    for (const listener of listeners) listener();
  }
  return {
    get: () => state,
    update,
    // Moves the phase on by `event` (see composePhaseAfter), with `changes`
    // (an object or a function of the state) in the same update.
    move: (event, changes = {}) =>
      update((current) => ({
        ...(typeof changes === "function" ? changes(current) : changes),
        phase: composePhaseAfter(current.phase, event),
      })),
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
  store.move({ type: "ask" });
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
