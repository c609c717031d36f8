// The compose dialog: a new message, a reply, a forward or a draft edit. Its
// state is held in a compose store (see composeStore.js), what it may do in
// its phase (see composePhase.js).
import { useEffect, useRef, useState, useSyncExternalStore } from "react";
import { useModalDialog } from "../ui/modal.js";
import { api, openFileDialog } from "../lib/api.js";
import { errorText } from "../lib/errors.js";
import { CloseIcon, PaperclipIcon, WarningIcon } from "../ui/icons.jsx";
import { Select, StatusBox, buttonClass, inputClass } from "../ui/parts.jsx";
import {
  CLEANUP_PENDING_TEXT,
  DECISION_CHOICES,
  DRAFT_SAVED_TEXT,
  DRAFT_UNENCRYPTED_TEXT,
  PROTECTION_CHOICES,
  addPaths,
  blockReason,
  composeInput,
  everyoneAccepted,
  loadedSizeKb,
  needsSendDecision,
  pathLabel,
  queuedInOutbox,
  reportLines,
  typedFields,
  waitsForRetry,
} from "./composeRules.js";
import { composeControls } from "./composePhase.js";
import { NO_ANSWER, askToClose, createComposeStore } from "./composeStore.js";

// A field with its label beside it: the fields take little height, and the
// body the rest of the dialog.
function ComposeRow({ label, children }) {
  return (
    <label className="flex min-w-0 flex-1 items-center gap-3 text-sm text-ink-300">
      <span className="w-44 shrink-0 whitespace-nowrap">{label}</span>
      {children}
    </label>
  );
}
const rowInputClass = `${inputClass} min-w-0 flex-1`;

function RemoveButton({ label, disabled, onClick }) {
  return (
    <button type="button" className={buttonClass.quiet} aria-label={label} title={label} disabled={disabled} onClick={onClick}>
      <CloseIcon className="size-3.5" />
    </button>
  );
}

function SendReportBox({ report }) {
  const [headline, ...lines] = reportLines(report);
  return (
    <StatusBox tone={everyoneAccepted(report) ? "good" : "warn"} role="status" data-testid="send-report">
      <p className="font-medium">{headline}</p>
      {lines.map((line, index) => (
        <p key={index} className="break-words">
          {line}
        </p>
      ))}
    </StatusBox>
  );
}

// A send decision: why the message cannot go as chosen, and the choices that
// send it at once.
function DecisionBox({ text, disabled, onChoose }) {
  return (
    <StatusBox tone="warn" role="alert" data-testid="send-decision" className="flex flex-col gap-2">
      <p className="font-medium">This message was not sent</p>
      <p>{text}</p>
      <div className="flex flex-wrap gap-2">
        {DECISION_CHOICES.map(([value, label]) => (
          <button key={value} type="button" className={buttonClass.secondary} disabled={disabled} onClick={() => onChoose(value)}>
            {label}
          </button>
        ))}
      </div>
    </StatusBox>
  );
}

// Asked when Close would throw typed text away.
function ConfirmClose({ canSave, saveTitle, onSave, onDiscard, onKeep }) {
  const keep = useRef(null);
  useEffect(() => keep.current?.focus(), []);
  return (
    <div className="absolute inset-0 z-10 flex items-center justify-center bg-ink-950/70 p-6">
      <div
        role="alertdialog"
        aria-modal="true"
        aria-labelledby="compose-close-title"
        aria-describedby="compose-close-text"
        className="flex w-full max-w-sm flex-col gap-3 rounded-lg border border-ink-700 bg-ink-900 p-5 shadow-2xl animate-slide-up"
        onKeyDown={(event) => {
          // Escape answers the question, not the compose dialog under it.
          if (event.key !== "Escape") return;
          event.stopPropagation();
          onKeep();
        }}
      >
        <h3 id="compose-close-title" className="text-base font-semibold text-ink-50">
          Discard this message?
        </h3>
        <p id="compose-close-text" className="text-sm text-ink-300">
          What you typed has not been saved. Save it as a draft, discard it, or keep editing.
        </p>
        <div className="flex flex-wrap justify-end gap-2">
          <button type="button" className={buttonClass.secondary} disabled={!canSave} title={saveTitle} onClick={onSave}>
            Save draft
          </button>
          <button type="button" className={buttonClass.secondary} onClick={onDiscard}>
            Discard
          </button>
          <button ref={keep} type="button" className={buttonClass.primary} onClick={onKeep}>
            Keep editing
          </button>
        </div>
      </div>
    </div>
  );
}

export default function ComposeDialog({ store: givenStore, title = "New message", protectionNotice, attachmentNotice, onSent, onClose, ...props }) {
  const [store] = useState(() => givenStore ?? createComposeStore(props));
  const state = useSyncExternalStore(store.subscribe, store.get);
  const update = store.update;
  const reason = blockReason({
    hasUnsupportedContent: state.hasUnsupportedContent,
    unsupportedContentReason: state.unsupportedContentReason,
    failedAttachments: state.failed,
    failedRemoved: state.failedRemoved,
  });
  const blocked = reason !== null;
  // Every control's state comes from the phase: once the server took the
  // message data, or the outbox holds the message, Send stays off for good.
  const controls = composeControls(state.phase, blocked);
  const { answer: shown } = state;
  const answered = Boolean(
    shown.error || controls.queuedText || shown.decision || shown.draftSaved || controls.cleanup || shown.report,
  );

  const input = () => composeInput(store.get(), reason);
  const now = () => composeControls(store.get().phase, blocked);
  // An answer to Send or Save draft: shown fresh next to the buttons.
  const answer = (changes) =>
    update((current) => ({ answer: { ...current.answer, ...changes, serial: current.answer.serial + 1 } }));
  const clearedAnswer = (current) => ({ answer: { ...NO_ANSWER, serial: current.answer.serial } });
  // An error of another action, shown beside the answers already there.
  const showError = (error) => update((current) => ({ answer: { ...current.answer, error } }));

  // The draft a send delivered is removed for good (never to the Trash); one
  // the send's own clean-up removed already counts as removed.
  async function removeSentDraft(identity) {
    await api.messageRemoveDraft({
      accountId: store.get().accountId,
      mailbox: identity.mailbox,
      uid: identity.uid,
      expectedUidValidity: identity.uid_validity,
    });
    update({ draftIdentity: null });
    onSent?.();
  }

  async function send() {
    if (blocked) {
      answer({ error: reason });
      return;
    }
    if (!now().send) return;
    store.move({ type: "send" }, clearedAnswer);
    const sent = input();
    const sentFields = typedFields(store.get());
    // Once a report arrived the phase follows it, whatever fails after.
    let outcome = { type: "sendFailed" };
    try {
      const report = await api.messageSend({ compose: sent });
      outcome = { type: "reported", report };
      const inOutbox = waitsForRetry(report);
      answer({ report });
      // A message that went out with its Sent copy is kept on the provider, and
      // one the outbox holds is kept there: closing loses nothing.
      if ((report.data_accepted === true && report.sent_copy_saved === true) || inOutbox) update({ saved: sentFields });
      if (everyoneAccepted(report)) {
        update({ body: "", paths: [], loaded: [] });
        update((current) => ({ saved: typedFields(current) }));
        const identity = store.get().draftIdentity;
        if (identity && identity.uid > 0) {
          try {
            await removeSentDraft(identity);
          } catch (failure) {
            console.error("Failed to clean up draft after send", failure);
            outcome = { ...outcome, cleanupPending: true };
          }
        } else {
          onSent?.();
        }
      }
    } catch (failure) {
      if (needsSendDecision(failure)) {
        answer({ decision: errorText(failure) });
      } else if (queuedInOutbox(failure)) {
        // The queued box (shown by the phase) is this answer, shown fresh.
        answer({});
        update({ saved: sentFields });
        outcome = { type: "queued", text: errorText(failure) };
      } else {
        answer({ error: errorText(failure) });
      }
    } finally {
      store.move(outcome);
    }
  }

  // A choice of the send decision: that protection, sent at once.
  function sendWith(protection) {
    update({ protection });
    send();
  }

  async function retryCleanup() {
    if (!now().cleanup?.enabled) return;
    store.move({ type: "cleanup" });
    try {
      await removeSentDraft(store.get().draftIdentity);
      store.move({ type: "cleaned" });
    } catch (failure) {
      answer({ error: `Draft cleanup failed: ${errorText(failure)}` });
      store.move({ type: "cleanupFailed" });
    }
  }

  // True once the draft is on the provider.
  async function saveDraft() {
    if (blocked) {
      answer({ error: reason });
      return false;
    }
    if (!now().save) return false;
    store.move({ type: "save" }, clearedAnswer);
    try {
      const savedFields = typedFields(store.get());
      const saved = await api.messageSaveDraft({ compose: input() });
      if (saved?.uid) update({ draftIdentity: saved });
      answer({ draftSaved: true });
      store.move({ type: "saved" }, { saved: savedFields });
      return true;
    } catch (failure) {
      if (queuedInOutbox(failure)) {
        // The outbox holds this draft's message: it is final here too.
        answer({});
        store.move({ type: "queued", text: errorText(failure) }, (current) => ({ saved: typedFields(current) }));
        return false;
      }
      answer({ error: errorText(failure) });
      store.move({ type: "saveFailed" });
      return false;
    }
  }

  // Close, asking first when typed text would be lost.
  function requestClose() {
    if (!askToClose(store)) onClose?.();
  }

  // The field the person was in, so that answering the close question with
  // anything but closing puts them back there.
  const lastField = useRef(null);
  function backToEditing() {
    store.move({ type: "keep" });
    const field = lastField.current;
    (field?.isConnected ? field : overlay.current?.querySelector('textarea[aria-label="Message"]'))?.focus();
  }

  async function attach() {
    if (!now().editable) return;
    try {
      const chosen = await openFileDialog({ multiple: true, directory: false });
      update((current) => ({ paths: addPaths(current.paths, chosen) }));
    } catch (failure) {
      showError(errorText(failure));
    }
  }

  async function retryAttachment(entry) {
    const identity = store.get().draftIdentity;
    if (!identity) return;
    if (now().busy || !now().editable) return;
    store.move({ type: "retry", index: entry.index });
    try {
      const payload = await api.attachmentGet({
        accountId: store.get().accountId,
        mailbox: identity.mailbox,
        expectedUidValidity: identity.uid_validity,
        uid: identity.uid,
        index: entry.index,
      });
      store.move({ type: "retried" }, (current) => ({
        loaded: [...current.loaded, payload],
        failed: current.failed.filter((failed) => failed !== entry),
      }));
    } catch (failure) {
      showError(`Failed to load ${entry.filename}: ${errorText(failure)}`);
      store.move({ type: "retried" });
    }
  }

  // Once the outbox holds the message it is final: what it says stays as queued.
  const field = (key) => ({
    value: state[key],
    readOnly: !controls.editable,
    onChange: (event) => {
      if (now().editable) update({ [key]: event.target.value });
    },
  });
  // Attach, remove and retry: off while a command runs and once the message is final.
  const attachmentsLocked = controls.busy || !controls.editable;

  // Modal; Escape does what the Close button does (see modal.js).
  const overlay = useRef(null);
  useModalDialog(overlay);

  return (
    <div ref={overlay} className="fixed inset-0 z-30 flex items-end justify-end bg-ink-950/60 p-4 animate-fade-in">
      <form
        role="dialog"
        aria-modal="true"
        aria-label={title}
        onKeyDown={(event) => {
          // Ctrl+Enter sends, as the Send button would (nothing while it is disabled).
          // A question asked over the form (role alertdialog) is answered first.
          if (event.key !== "Enter" || !(event.ctrlKey || event.metaKey)) return;
          if (event.target.closest?.('[role="alertdialog"]')) return;
          event.preventDefault();
          event.currentTarget.querySelector('button[type="submit"]')?.click();
        }}
        className="relative flex h-[85vh] w-full max-w-2xl flex-col overflow-hidden rounded-lg border border-ink-800 bg-ink-900 shadow-2xl animate-slide-up"
        onFocus={(event) => {
          if (event.target.matches("input, textarea, select") && !event.target.closest('[role="alertdialog"]')) {
            lastField.current = event.target;
          }
        }}
        onSubmit={(event) => {
          event.preventDefault();
          send();
        }}
      >
        <div className="flex items-center justify-between border-b border-ink-800 px-5 py-3">
          <h2 className="text-base font-semibold text-ink-50">{title}</h2>
          <button type="button" className={buttonClass.quiet} onClick={requestClose} title="Close" data-dialog-close>
            <CloseIcon />
            Close
          </button>
        </div>
        <div className="flex min-h-0 flex-1 flex-col gap-3 overflow-y-auto px-5 py-4">
          {protectionNotice && (
            <StatusBox tone="warn">
              <p className="font-medium">Protection is not carried over</p>
              <p>{protectionNotice}</p>
            </StatusBox>
          )}
          {attachmentNotice && (
            <div className="rounded-md border border-ink-700 bg-ink-950 px-3 py-2 text-sm text-ink-200">{attachmentNotice}</div>
          )}
          {blocked && (
            <StatusBox tone="bad" role="alert" data-testid="compose-blocked">
              <p className="font-medium">Saving and Sending Blocked (Incomplete Content)</p>
              <p>{reason}</p>
            </StatusBox>
          )}
          <div className="flex flex-col gap-2">
            <ComposeRow label="To (comma-separated)">
              <input className={rowInputClass} required {...field("to")} />
            </ComposeRow>
            <div className="flex items-center gap-2">
              <ComposeRow label="Cc">
                <input className={rowInputClass} {...field("cc")} />
              </ComposeRow>
              {!state.showBcc && (
                <button type="button" className={buttonClass.secondary} onClick={() => update({ showBcc: true })}>
                  Bcc
                </button>
              )}
            </div>
            {state.showBcc && (
              <ComposeRow label="Bcc">
                <input className={rowInputClass} {...field("bcc")} />
              </ComposeRow>
            )}
            <ComposeRow label="Subject">
              <input className={rowInputClass} {...field("subject")} />
            </ComposeRow>
            <ComposeRow label="Protection">
              <Select
                className="min-w-0 flex-1"
                value={state.protection}
                disabled={!controls.editable}
                onChange={field("protection").onChange}
              >
                {PROTECTION_CHOICES.map(([value, label]) => (
                  <option key={value} value={value}>
                    {label}
                  </option>
                ))}
              </Select>
            </ComposeRow>
          </div>
          {/* The body takes the height the fields leave, so the attach control
              below it stays in sight at every window size. */}
          <textarea
            aria-label="Message"
            placeholder="Write your message…"
            className={`${inputClass} min-h-24 flex-1 resize-none font-sans leading-relaxed`}
            {...field("body")}
          />
          <div className="shrink-0">
            <button type="button" className={buttonClass.secondary} disabled={attachmentsLocked} onClick={attach}>
              <PaperclipIcon />
              Attach files
            </button>
          </div>
          <ul aria-label="Attachments" className="flex flex-col gap-1 text-sm">
            {state.failed.map((entry) => (
              <li key={`failed-${entry.index}`} className="flex items-center gap-2 text-ink-100" title={`${entry.filename} (${entry.error})`}>
                <span className="truncate">
                  <span className="text-bad-500">⚠</span> {entry.filename} (load failed)
                </span>
                <button type="button" className={buttonClass.quiet} disabled={attachmentsLocked} onClick={() => retryAttachment(entry)}>
                  {controls.retryingIndex === entry.index ? "Retrying…" : "Retry"}
                </button>
                <RemoveButton
                  label={`Remove failed ${entry.filename}`}
                  disabled={attachmentsLocked}
                  onClick={() =>
                    update((current) => ({ failed: current.failed.filter((failed) => failed !== entry), failedRemoved: true }))
                  }
                />
              </li>
            ))}
            {state.loaded.map((payload, index) => (
              <li key={`loaded-${index}`} className="flex items-center gap-2 text-ink-200">
                <span className="truncate">
                  {payload.filename} ({loadedSizeKb(payload)} KB)
                </span>
                <RemoveButton
                  label={`Remove ${payload.filename}`}
                  disabled={attachmentsLocked}
                  onClick={() => update((current) => ({ loaded: current.loaded.filter((kept) => kept !== payload) }))}
                />
              </li>
            ))}
            {state.paths.map((path) => (
              <li key={`path-${path}`} className="flex items-center gap-2 text-ink-200" title={pathLabel(path)}>
                <span className="truncate">{pathLabel(path)}</span>
                <RemoveButton
                  label={`Remove ${pathLabel(path)}`}
                  disabled={attachmentsLocked}
                  onClick={() => update((current) => ({ paths: current.paths.filter((kept) => kept !== path) }))}
                />
              </li>
            ))}
          </ul>
        </div>
        {/* The answers to Send and Save draft sit right above the buttons, never
            scrolled out of sight, and are read out as they arrive. */}
        <div
          aria-live="polite"
          data-testid="send-answer"
          className={`flex max-h-[40%] shrink-0 flex-col gap-2 overflow-y-auto border-t border-ink-800 px-5 ${answered ? "pt-3" : ""}`}
        >
          {shown.error && (
            <StatusBox key={`error-${shown.serial}`} tone="bad" role="alert" className="flex items-start gap-2 animate-fade-in">
              <WarningIcon className="mt-0.5 size-4" />
              <span>{shown.error}</span>
            </StatusBox>
          )}
          {controls.queuedText && (
            <StatusBox key={`queued-${shown.serial}`} tone="warn" role="status" data-testid="send-queued" className="animate-fade-in">
              {controls.queuedText}
            </StatusBox>
          )}
          {shown.decision && (
            <div key={`decision-${shown.serial}`} className="animate-fade-in">
              <DecisionBox text={shown.decision} disabled={controls.busy} onChoose={sendWith} />
            </div>
          )}
          {shown.draftSaved && (
            <StatusBox key={`saved-${shown.serial}`} tone="good" role="status" className="animate-fade-in">
              {DRAFT_SAVED_TEXT}
            </StatusBox>
          )}
          {controls.cleanup && (
            <StatusBox tone="warn" className="flex items-center justify-between gap-3">
              <span>{CLEANUP_PENDING_TEXT}</span>
              <button type="button" className={buttonClass.secondary} disabled={!controls.cleanup.enabled} onClick={retryCleanup}>
                {controls.cleanup.label}
              </button>
            </StatusBox>
          )}
          {shown.report && (
            <div key={`report-${shown.serial}`} className="animate-fade-in">
              <SendReportBox report={shown.report} />
            </div>
          )}
        </div>
        <div className="flex shrink-0 items-center justify-between gap-2 px-5 py-3">
          <button
            type="button"
            className={buttonClass.secondary}
            title={reason ?? DRAFT_UNENCRYPTED_TEXT}
            disabled={!controls.save}
            onClick={saveDraft}
          >
            {controls.saveLabel}
          </button>
          <div className="flex gap-2">
            {shown.report && (
              <button type="button" className={buttonClass.secondary} onClick={requestClose}>
                Done
              </button>
            )}
            <button
              type="submit"
              className={buttonClass.primary}
              title={reason ?? undefined}
              disabled={!controls.send}
            >
              {controls.sendLabel}
            </button>
          </div>
        </div>
        {controls.asking && (
          <ConfirmClose
            canSave={controls.save}
            saveTitle={reason ?? DRAFT_UNENCRYPTED_TEXT}
            onSave={async () => {
              backToEditing();
              if (await saveDraft()) onClose?.();
            }}
            onDiscard={() => onClose?.()}
            onKeep={backToEditing}
          />
        )}
      </form>
    </div>
  );
}
