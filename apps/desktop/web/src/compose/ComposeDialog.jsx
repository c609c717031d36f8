// The compose dialog: a new message, a reply, a forward or a draft edit. Its
// state is held in a compose store (see composeStore.js).
import { useEffect, useRef, useState, useSyncExternalStore } from "react";
import { api, openFileDialog } from "../lib/api.js";
import { errorText } from "../lib/errors.js";
import { CloseIcon, PaperclipIcon, WarningIcon } from "../ui/icons.jsx";
import { Field, Select, StatusBox, buttonClass, inputClass } from "../ui/parts.jsx";
import {
  CLEANUP_PENDING_TEXT,
  DRAFT_SAVED_TEXT,
  DRAFT_UNENCRYPTED_TEXT,
  PROTECTION_CHOICES,
  addPaths,
  blockReason,
  composeInput,
  everyoneAccepted,
  loadedSizeKb,
  pathLabel,
  reportLines,
} from "./composeRules.js";
import { createComposeStore } from "./composeStore.js";

function RemoveButton({ label, disabled, onClick }) {
  return (
    <button type="button" className={buttonClass.quiet} aria-label={label} title={label} disabled={disabled} onClick={onClick}>
      <CloseIcon className="size-3.5" />
    </button>
  );
}

// The report sits below the body; it is scrolled into view when it arrives.
function SendReportBox({ report }) {
  const [headline, ...lines] = reportLines(report);
  const box = useRef(null);
  useEffect(() => box.current?.scrollIntoView?.({ block: "nearest" }), [report]);
  return (
    <div ref={box}>
      <StatusBox tone={everyoneAccepted(report) ? "good" : "warn"} role="status" data-testid="send-report">
        <p className="font-medium">{headline}</p>
        {lines.map((line, index) => (
          <p key={index} className="break-words">
            {line}
          </p>
        ))}
      </StatusBox>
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
  // the outbox holds the message for recipients refused for now.
  const delivered =
    state.report?.data_accepted === true || (state.report?.recipients ?? []).some((entry) => entry.retry_queued === true);
  const busy = state.busy;

  const input = () => composeInput(store.get(), reason);

  async function deleteSentDraft(identity) {
    await api.messageDelete(store.get().accountId, identity.mailbox, identity.uid, identity.uid_validity);
    update({ draftIdentity: null, cleanupPending: false });
    onSent?.();
  }

  async function send() {
    if (blocked) {
      update({ error: reason });
      return;
    }
    if (delivered) return;
    update({ busy: true, error: null, report: null, draftSaved: false, cleanupPending: false });
    try {
      const report = await api.messageSend(input());
      update({ report });
      if (everyoneAccepted(report)) {
        update({ body: "", paths: [], loaded: [] });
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
      update({ error: errorText(failure) });
    } finally {
      update({ busy: false });
    }
  }

  async function retryCleanup() {
    try {
      await deleteSentDraft(store.get().draftIdentity);
    } catch (failure) {
      update({ error: `Draft cleanup failed: ${errorText(failure)}` });
    }
  }

  async function saveDraft() {
    if (blocked) {
      update({ error: reason });
      return;
    }
    update({ busy: true, error: null, report: null, draftSaved: false });
    try {
      const saved = await api.messageSaveDraft(input());
      if (saved?.uid) update({ draftIdentity: saved });
      update({ draftSaved: true });
    } catch (failure) {
      update({ error: errorText(failure) });
    } finally {
      update({ busy: false });
    }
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
    update({ busy: true });
    try {
      const payload = await api.attachmentGet(state.accountId, identity.mailbox, identity.uid_validity, identity.uid, entry.index);
      update((current) => ({
        loaded: [...current.loaded, payload],
        failed: current.failed.filter((failed) => failed !== entry),
      }));
    } catch (failure) {
      update({ error: `Failed to load ${entry.filename}: ${errorText(failure)}` });
    } finally {
      update({ busy: false });
    }
  }

  const field = (key) => ({ value: state[key], onChange: (event) => update({ [key]: event.target.value }) });

  return (
    <div className="fixed inset-0 z-30 flex items-end justify-end bg-ink-950/60 p-4 animate-fade-in">
      <form
        role="dialog"
        aria-label={title}
        className="flex h-[85vh] w-full max-w-2xl flex-col overflow-hidden rounded-lg border border-ink-800 bg-ink-900 shadow-2xl animate-slide-up"
        onSubmit={(event) => {
          event.preventDefault();
          send();
        }}
      >
        <div className="flex items-center justify-between border-b border-ink-800 px-5 py-3">
          <h2 className="text-base font-semibold text-ink-50">{title}</h2>
          <button type="button" className={buttonClass.quiet} onClick={onClose} title="Close">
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
          <Field label="To (comma-separated)">
            <input className={inputClass} required {...field("to")} />
          </Field>
          <div className="flex items-end gap-2">
            <div className="flex-1">
              <Field label="Cc">
                <input className={inputClass} {...field("cc")} />
              </Field>
            </div>
            {!state.showBcc && (
              <button type="button" className={buttonClass.secondary} onClick={() => update({ showBcc: true })}>
                Bcc
              </button>
            )}
          </div>
          {state.showBcc && (
            <Field label="Bcc">
              <input className={inputClass} {...field("bcc")} />
            </Field>
          )}
          <Field label="Subject">
            <input className={inputClass} {...field("subject")} />
          </Field>
          <Field label="Protection">
            <Select {...field("protection")}>
              {PROTECTION_CHOICES.map(([value, label]) => (
                <option key={value} value={value}>
                  {label}
                </option>
              ))}
            </Select>
          </Field>
          <textarea
            aria-label="Message"
            placeholder="Write your message…"
            className={`${inputClass} h-64 shrink-0 resize-none font-sans leading-relaxed`}
            {...field("body")}
          />
          <div>
            <button type="button" className={buttonClass.secondary} disabled={busy} onClick={attach}>
              <PaperclipIcon />
              Attach files
            </button>
          </div>
          <ul aria-label="Attachments" className="flex flex-col gap-1 text-sm">
            {state.failed.map((entry) => (
              <li key={`failed-${entry.index}`} className="flex items-center gap-2 text-bad-500" title={`${entry.filename} (${entry.error})`}>
                <span className="truncate">⚠ {entry.filename} (load failed)</span>
                <button type="button" className={buttonClass.quiet} disabled={busy} onClick={() => retryAttachment(entry)}>
                  Retry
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
          {state.error && (
            <StatusBox tone="bad" role="alert" className="flex items-start gap-2">
              <WarningIcon className="mt-0.5 size-4" />
              <span>{state.error}</span>
            </StatusBox>
          )}
          {state.draftSaved && (
            <StatusBox tone="good" role="status">
              {DRAFT_SAVED_TEXT}
            </StatusBox>
          )}
          {state.cleanupPending && (
            <StatusBox tone="warn" className="flex items-center justify-between gap-3">
              <span>{CLEANUP_PENDING_TEXT}</span>
              <button type="button" className={buttonClass.secondary} onClick={retryCleanup}>
                Retry Cleanup
              </button>
            </StatusBox>
          )}
          {state.report && <SendReportBox report={state.report} />}
        </div>
        <div className="flex items-center justify-between gap-2 border-t border-ink-800 px-5 py-3">
          <button
            type="button"
            className={buttonClass.secondary}
            title={reason ?? DRAFT_UNENCRYPTED_TEXT}
            disabled={busy || blocked}
            onClick={saveDraft}
          >
            {busy ? "Working…" : "Save draft"}
          </button>
          <div className="flex gap-2">
            {state.report && (
              <button type="button" className={buttonClass.secondary} onClick={onClose}>
                Done
              </button>
            )}
            <button
              type="submit"
              className={buttonClass.primary}
              title={reason ?? undefined}
              disabled={busy || blocked || delivered}
            >
              {busy ? "Sending…" : "Send"}
            </button>
          </div>
        </div>
      </form>
    </div>
  );
}
