// The compose dialog's phase: what runs now and what the message went through.
// Every button's state is derived from it (see composeControls), so a state
// such as "the outbox holds the message and Send is enabled" cannot be
// written. The phases:
//   editing   nothing runs; Send and Save draft may be pressed
//   saving    Save draft runs; `resume` is the phase it returns to
//   sending   Send runs (including the deletion of the draft it replaces)
//   sent      the server took the message data; a second Send would deliver it
//             twice. `cleanupPending`: the replaced draft is still on the server.
//             The message is final, as once queued
//   cleaning  the replaced draft's deletion is tried again; returns to sent
//   queued    the outbox holds the message (the background pass sends it);
//             `text` is the back end's answer when it refused the send so.
//             The message is final: nothing may be edited or saved as a
//             draft, or a copy of it could go out a second time
//   failed    the last Send or Save draft failed; Send may be pressed again
//   retrying  a failed draft attachment is loaded again (`index`); `resume`
//             is the phase it returns to
//   closing   the close question is asked over `under`, which goes on
//             changing as answers of running commands arrive
import { waitsForRetry } from "./composeRules.js";

export const EDITING = Object.freeze({ name: "editing" });

const RUNNING = new Set(["saving", "sending", "cleaning", "retrying"]);

// The phase without the close question over it.
const beneath = (phase) => (phase.name === "closing" ? phase.under : phase);

// The phase that holds once the running command is over.
export function settledPhase(phase) {
  const current = beneath(phase);
  if (current.name === "cleaning") return { name: "sent", cleanupPending: true };
  return current.resume ?? current;
}

// Whether the message went out or waits in the outbox: Send stays off for good.
export const holdsMessage = (phase) => ["sent", "queued"].includes(settledPhase(phase).name);

function next(phase, event) {
  switch (event.type) {
    case "save":
      return { name: "saving", resume: settledPhase(phase) };
    case "saved":
      return holdsMessage(phase) ? settledPhase(phase) : EDITING;
    case "saveFailed":
      return holdsMessage(phase) ? settledPhase(phase) : { name: "failed" };
    case "send":
      return { name: "sending" };
    case "reported": {
      const { report, cleanupPending = false } = event;
      if (report.data_accepted === true) return { name: "sent", cleanupPending };
      if (waitsForRetry(report)) return { name: "queued", text: null };
      return { name: "failed" };
    }
    case "queued":
      return { name: "queued", text: event.text };
    case "sendFailed":
      return { name: "failed" };
    case "cleanup":
      return { name: "cleaning" };
    case "cleaned":
      return { name: "sent", cleanupPending: false };
    case "cleanupFailed":
      return { name: "sent", cleanupPending: true };
    case "retry":
      return { name: "retrying", index: event.index, resume: settledPhase(phase) };
    case "retried":
      return settledPhase(phase);
    default:
      throw new Error(`unknown compose event ${event.type}`);
  }
}

// The phase after `event`. The close question stays over whatever changes
// beneath it until it is answered ("keep").
export function composePhaseAfter(phase, event) {
  if (event.type === "ask") return phase.name === "closing" ? phase : { name: "closing", under: phase };
  if (event.type === "keep") return beneath(phase);
  if (phase.name === "closing") return { name: "closing", under: next(phase.under, event) };
  return next(phase, event);
}

// What the dialog's controls show in `phase`; `blocked`: the draft may be
// neither saved nor sent. `busy` disables every other action (attach, remove,
// retry, the send decision's choices); `editable` is false while a send runs
// and once the message is final (sent or queued): what is shown stays what was
// sent or queued, and no draft of it can be saved to be sent a second time.
export function composeControls(phase, blocked) {
  const current = beneath(phase);
  const busy = RUNNING.has(current.name);
  const settled = settledPhase(phase);
  const cleanupShown = settled.name === "sent" && settled.cleanupPending === true;
  const editable = !holdsMessage(phase) && current.name !== "sending";
  return {
    busy,
    editable,
    send: !busy && !blocked && !holdsMessage(phase),
    sendLabel: current.name === "sending" ? "Sending…" : "Send",
    save: !busy && !blocked && editable,
    saveLabel: current.name === "saving" ? "Working…" : "Save draft",
    retryingIndex: current.name === "retrying" ? current.index : null,
    cleanup: cleanupShown ? { enabled: !busy, label: current.name === "cleaning" ? "Retrying…" : "Retry Cleanup" } : null,
    queuedText: settled.name === "queued" ? settled.text : null,
    asking: phase.name === "closing",
  };
}
