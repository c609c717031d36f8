// The compose dialog: a new message, a reply, a forward or a draft edit. Its
// state is held in a compose store (see composeStore.js).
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
import { askToClose, createComposeStore } from "./composeStore.js";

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
  // Once the server took the message data, pressing Send again would deliver it
  // a second time to those who already have it; so would a second Send while
  // the outbox holds the message (the background pass sends it when the server
  // is back). This holds also after a later Save draft clears the report.
  const held = state.held;
  const busy = state.busy !== null;
  const answered = Boolean(
    state.error || state.queued || state.decision || state.draftSaved || state.cleanupPending || state.report,
  );

  const input = () => composeInput(store.get(), reason);
  // An answer to Send or Save draft: shown fresh next to the buttons.
  const answer = (changes) => update((current) => ({ ...changes, answers: current.answers + 1 }));

  async function deleteSentDraft(identity) {
    await api.messageDelete(store.get().accountId, identity.mailbox, identity.uid, identity.uid_validity);
    update({ draftIdentity: null, cleanupPending: false });
    onSent?.();
  }

  async function send() {
    if (blocked) {
      answer({ error: reason });
      return;
    }
    if (store.get().held || busy) return;
    update({ busy: "send", error: null, decision: null, report: null, draftSaved: false, cleanupPending: false });
    const sent = input();
    const sentFields = typedFields(store.get());
    try {
      const report = await api.messageSend(sent);
      const inOutbox = waitsForRetry(report);
      answer({ report, held: report.data_accepted === true || inOutbox });
      // A message that went out with its Sent copy is kept on the provider, and
      // one the outbox holds is kept there: closing loses nothing.
      if ((report.data_accepted === true && report.sent_copy_saved === true) || inOutbox) update({ saved: sentFields });
      if (everyoneAccepted(report)) {
        update({ body: "", paths: [], loaded: [] });
        update((current) => ({ saved: typedFields(current) }));
        const identity = store.get().draftIdentity;
        if (identity && identity.uid > 0) {
          try {
            await deleteSentDraft(identity);
          } catch (failure) {
            console.error("Failed to clean up draft after send", failure);
            update({ cleanupPending: true });
          }
        } else {
          onSent?.();
        }
      }
    } catch (failure) {
      if (needsSendDecision(failure)) answer({ decision: errorText(failure) });
      else if (queuedInOutbox(failure)) answer({ queued: errorText(failure), held: true, saved: sentFields });
      else answer({ error: errorText(failure) });
    } finally {
      update({ busy: null });
    }
  }

  // A choice of the send decision: that protection, sent at once.
  function sendWith(protection) {
    update({ protection });
    send();
  }

  async function retryCleanup() {
    if (busy) return;
    update({ busy: "cleanup" });
    try {
      await deleteSentDraft(store.get().draftIdentity);
    } catch (failure) {
      answer({ error: `Draft cleanup failed: ${errorText(failure)}` });
    } finally {
      update({ busy: null });
    }
  }

  // True once the draft is on the provider.
  async function saveDraft() {
    if (blocked) {
      answer({ error: reason });
      return false;
    }
    if (busy) return false;
    update({ busy: "save", error: null, decision: null, report: null, draftSaved: false });
    try {
      const savedFields = typedFields(store.get());
      const saved = await api.messageSaveDraft(input());
      if (saved?.uid) update({ draftIdentity: saved });
      answer({ draftSaved: true, saved: savedFields });
      return true;
    } catch (failure) {
      answer({ error: errorText(failure) });
      return false;
    } finally {
      update({ busy: null });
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
    update({ confirmClose: false });
    const field = lastField.current;
    (field?.isConnected ? field : overlay.current?.querySelector('textarea[aria-label="Message"]'))?.focus();
  }

  async function attach() {
    try {
      const chosen = await openFileDialog({ multiple: true, directory: false });
      update((current) => ({ paths: addPaths(current.paths, chosen) }));
    } catch (failure) {
      update({ error: errorText(failure) });
    }
  }

  async function retryAttachment(entry) {
    const identity = store.get().draftIdentity;
    if (!identity) return;
    if (busy) return;
    update({ busy: `retry-${entry.index}` });
    try {
      const payload = await api.attachmentGet(state.accountId, identity.mailbox, identity.uid_validity, identity.uid, entry.index);
      update((current) => ({
        loaded: [...current.loaded, payload],
        failed: current.failed.filter((failed) => failed !== entry),
      }));
    } catch (failure) {
      update({ error: `Failed to load ${entry.filename}: ${errorText(failure)}` });
    } finally {
      update({ busy: null });
    }
  }

  const field = (key) => ({ value: state[key], onChange: (event) => update({ [key]: event.target.value }) });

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
              <Select className="min-w-0 flex-1" {...field("protection")}>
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
            <button type="button" className={buttonClass.secondary} disabled={busy} onClick={attach}>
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
                <button type="button" className={buttonClass.quiet} disabled={busy} onClick={() => retryAttachment(entry)}>
                  {state.busy === `retry-${entry.index}` ? "Retrying…" : "Retry"}
                </button>
                <RemoveButton
                  label={`Remove failed ${entry.filename}`}
                  disabled={busy}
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
                  disabled={busy}
                  onClick={() => update((current) => ({ loaded: current.loaded.filter((kept) => kept !== payload) }))}
                />
              </li>
            ))}
            {state.paths.map((path) => (
              <li key={`path-${path}`} className="flex items-center gap-2 text-ink-200" title={pathLabel(path)}>
                <span className="truncate">{pathLabel(path)}</span>
                <RemoveButton
                  label={`Remove ${pathLabel(path)}`}
                  disabled={busy}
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
          {state.error && (
            <StatusBox key={`error-${state.answers}`} tone="bad" role="alert" className="flex items-start gap-2 animate-fade-in">
              <WarningIcon className="mt-0.5 size-4" />
              <span>{state.error}</span>
            </StatusBox>
          )}
          {state.queued && (
            <StatusBox key={`queued-${state.answers}`} tone="warn" role="status" data-testid="send-queued" className="animate-fade-in">
              {state.queued}
            </StatusBox>
          )}
          {state.decision && (
            <div key={`decision-${state.answers}`} className="animate-fade-in">
              <DecisionBox text={state.decision} disabled={busy} onChoose={sendWith} />
            </div>
          )}
          {state.draftSaved && (
            <StatusBox key={`saved-${state.answers}`} tone="good" role="status" className="animate-fade-in">
              {DRAFT_SAVED_TEXT}
            </StatusBox>
          )}
          {state.cleanupPending && (
            <StatusBox tone="warn" className="flex items-center justify-between gap-3">
              <span>{CLEANUP_PENDING_TEXT}</span>
              <button type="button" className={buttonClass.secondary} disabled={busy} onClick={retryCleanup}>
                {state.busy === "cleanup" ? "Retrying…" : "Retry Cleanup"}
              </button>
            </StatusBox>
          )}
          {state.report && (
            <div key={`report-${state.answers}`} className="animate-fade-in">
              <SendReportBox report={state.report} />
            </div>
          )}
        </div>
        <div className="flex shrink-0 items-center justify-between gap-2 px-5 py-3">
          <button
            type="button"
            className={buttonClass.secondary}
            title={reason ?? DRAFT_UNENCRYPTED_TEXT}
            disabled={busy || blocked}
            onClick={saveDraft}
          >
            {state.busy === "save" ? "Working…" : "Save draft"}
          </button>
          <div className="flex gap-2">
            {state.report && (
              <button type="button" className={buttonClass.secondary} onClick={requestClose}>
                Done
              </button>
            )}
            <button
              type="submit"
              className={buttonClass.primary}
              title={reason ?? undefined}
              disabled={busy || blocked || held}
            >
              {state.busy === "send" ? "Sending…" : "Send"}
            </button>
          </div>
        </div>
        {state.confirmClose && (
          <ConfirmClose
            canSave={!blocked && !busy}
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
