import { describe, expect, it } from "vitest";
import { EDITING, composeControls, composePhaseAfter } from "./composePhase.js";

const SENT = { name: "sent", cleanupPending: false };
const SENT_CLEANUP = { name: "sent", cleanupPending: true };
const QUEUED = { name: "queued", text: "waiting in the outbox" };
const FAILED = { name: "failed" };
const saving = (resume) => ({ name: "saving", resume });
const retrying = (index, resume) => ({ name: "retrying", index, resume });
const closing = (under) => ({ name: "closing", under });

const report = (dataAccepted, recipients) => ({ data_accepted: dataAccepted, recipients });
const accepted = { recipient: "a@example.net", accepted: true, retry_queued: false };
const later = { recipient: "b@example.net", accepted: false, retry_queued: true };
const refused = { recipient: "c@example.net", accepted: false, retry_queued: false };

// What the controls are in each phase, unblocked: Send, Save draft, the
// other actions (attach, remove, retry, the decision's choices: off while
// busy), the clean-up button (null: not shown), the queued text and whether
// the message may still be edited.
const on = (send, save, busy, cleanup = null, queuedText = null, editable = true) => ({
  send,
  save,
  busy,
  cleanup,
  queuedText,
  editable,
});
// Once the server took the message or the outbox holds it, it is final:
// neither edited nor saved as a draft.
const final = (busy, queuedText, cleanup = null) => on(false, false, busy, cleanup, queuedText, false);
const retryCleanup = { enabled: true, label: "Retry Cleanup" };

describe("the controls of each phase", () => {
  it.each([
    ["editing", EDITING, on(true, true, false)],
    ["failed", FAILED, on(true, true, false)],
    ["sending", { name: "sending" }, on(false, false, true, null, null, false)],
    ["saving a new message", saving(EDITING), on(false, false, true)],
    ["sent", SENT, final(false, null)],
    ["sent, draft clean-up pending", SENT_CLEANUP, final(false, null, retryCleanup)],
    ["cleaning", { name: "cleaning" }, final(true, null, { enabled: false, label: "Retrying…" })],
    ["saving after a send with clean-up pending", saving(SENT_CLEANUP), final(true, null, { enabled: false, label: "Retry Cleanup" })],
    ["asking to close once sent", closing(SENT), final(false, null)],
    ["queued", QUEUED, final(false, QUEUED.text)],
    ["queued by the report", { name: "queued", text: null }, final(false, null)],
    ["saving while queued", saving(QUEUED), final(true, QUEUED.text)],
    ["retrying an attachment while queued", retrying(0, QUEUED), final(true, QUEUED.text)],
    ["retrying an attachment", retrying(1, EDITING), on(false, false, true)],
    ["asking to close while editing", closing(EDITING), on(true, true, false)],
    ["asking to close while sending", closing({ name: "sending" }), on(false, false, true, null, null, false)],
    ["asking to close once queued", closing(QUEUED), final(false, QUEUED.text)],
  ])("%s", (_, phase, expected) => {
    const { send, save, busy, cleanup, queuedText, editable, asking } = composeControls(phase, false);
    expect({ send, save, busy, cleanup, queuedText, editable }).toEqual(expected);
    expect(asking).toBe(phase.name === "closing");
  });

  it.each([EDITING, FAILED, SENT, QUEUED, closing(EDITING)])("blocked, neither Send nor Save draft in %j", (phase) => {
    const controls = composeControls(phase, true);
    expect([controls.send, controls.save, controls.busy]).toEqual([false, false, false]);
  });

  it.each([
    [{ name: "sending" }, "Sending…", "Save draft", null],
    [saving(SENT), "Send", "Working…", null],
    [retrying(3, EDITING), "Send", "Save draft", 3],
    [EDITING, "Send", "Save draft", null],
  ])("labels in %j", (phase, sendLabel, saveLabel, retryingIndex) => {
    expect(composeControls(phase, false)).toMatchObject({ sendLabel, saveLabel, retryingIndex });
  });
});

describe("the phase after an event", () => {
  it.each([
    ["a send", EDITING, { type: "send" }, { name: "sending" }],
    ["a report of data taken", { name: "sending" }, { type: "reported", report: report(true, [accepted, refused]) }, SENT],
    [
      "a report of data taken and the draft left",
      { name: "sending" },
      { type: "reported", report: report(true, [accepted]), cleanupPending: true },
      SENT_CLEANUP,
    ],
    ["a report of retries only", { name: "sending" }, { type: "reported", report: report(false, [later]) }, { name: "queued", text: null }],
    ["a report of refusals and a retry", { name: "sending" }, { type: "reported", report: report(false, [refused, later]) }, { name: "queued", text: null }],
    ["a report of refusals only", { name: "sending" }, { type: "reported", report: report(false, [refused]) }, FAILED],
    ["a queued refusal", { name: "sending" }, { type: "queued", text: QUEUED.text }, QUEUED],
    ["another failed send", { name: "sending" }, { type: "sendFailed" }, FAILED],
    ["a save after a failure", FAILED, { type: "save" }, saving(FAILED)],
    ["a saved draft", saving(FAILED), { type: "saved" }, EDITING],
    ["a failed save", saving(EDITING), { type: "saveFailed" }, FAILED],
    ["a saved draft after a send", saving(SENT_CLEANUP), { type: "saved" }, SENT_CLEANUP],
    ["a failed save while queued", saving(QUEUED), { type: "saveFailed" }, QUEUED],
    ["a clean-up retry", SENT_CLEANUP, { type: "cleanup" }, { name: "cleaning" }],
    ["a clean-up that worked", { name: "cleaning" }, { type: "cleaned" }, SENT],
    ["a clean-up that failed", { name: "cleaning" }, { type: "cleanupFailed" }, SENT_CLEANUP],
    ["an attachment retry while queued", QUEUED, { type: "retry", index: 2 }, retrying(2, QUEUED)],
    ["an attachment retried", retrying(2, QUEUED), { type: "retried" }, QUEUED],
    ["the close question", SENT, { type: "ask" }, closing(SENT)],
    ["the close question asked twice", closing(SENT), { type: "ask" }, closing(SENT)],
    ["a send answered under the close question", closing({ name: "sending" }), { type: "queued", text: "q" }, closing({ name: "queued", text: "q" })],
    ["keep editing", closing(QUEUED), { type: "keep" }, QUEUED],
  ])("%s", (_, phase, event, after) => {
    expect(composePhaseAfter(phase, event)).toEqual(after);
  });

  it("refuses an event it does not know", () => {
    expect(() => composePhaseAfter(EDITING, { type: "sendAgain" })).toThrow("unknown compose event sendAgain");
  });
});
