import { describe, expect, it, vi } from "vitest";
import { fireEvent, render, screen, within } from "@testing-library/react";
import ComposeDialog from "./ComposeDialog.jsx";
import { ACCOUNT, deferred, installFakeBridge, mailError } from "../test/fakeBridge.js";

const QUEUED_TEXT = "The message could not be sent and is waiting in the outbox. It has not been delivered yet.";
const queuedFailure = () =>
  Promise.reject({ ...mailError("SmtpUnavailable", QUEUED_TEXT), diagnostic: "compose.queued_after_transient_failure" });

const report = (recipients, data_accepted) => ({
  data_accepted,
  sent_copy_saved: data_accepted,
  recipients,
  encryption: { body_encrypted: false, signature: "Absent" },
  warnings: [],
});
const accepted = (recipient) => ({ recipient, accepted: true, code: 250, detail: null, retry_queued: false });
const later = (recipient) => ({ recipient, accepted: false, code: 451, detail: "not now", retry_queued: true });
const refused = (recipient) => ({ recipient, accepted: false, code: 550, detail: "unknown user", retry_queued: false });

function open(message_send, to = "bob@example.net") {
  const bridge = installFakeBridge({ message_send, message_save_draft: { mailbox: "Drafts", uid_validity: 5, uid: 9 } });
  const onClose = vi.fn();
  render(<ComposeDialog accountId={ACCOUNT.id} initialTo={to} initialSubject="Hi" onClose={onClose} />);
  fireEvent.change(screen.getByRole("textbox", { name: "Message" }), { target: { value: "Hello" } });
  return { bridge, onClose };
}

const sendButton = () => screen.getByRole("button", { name: "Send" });
const answerArea = () => screen.getByTestId("send-answer");
const reportText = () => [...screen.getByTestId("send-report").querySelectorAll("p")].map((line) => line.textContent);

describe("compose dialog once the outbox holds the message", () => {
  it.each([
    ["the send was refused and queued before any data", queuedFailure],
    ["every recipient was refused for now", () => report([later("bob@example.net")], false)],
  ])("refuses a second Send and closes without asking when %s", async (_, answer) => {
    const { bridge, onClose } = open(answer);
    fireEvent.click(sendButton());
    await vi.waitFor(() => expect(within(answerArea()).getByText(/waiting in the outbox/)).toBeTruthy());
    expect(sendButton().disabled).toBe(true);
    fireEvent.click(sendButton());
    fireEvent.submit(sendButton().closest("form"));
    fireEvent.keyDown(screen.getByRole("textbox", { name: "Message" }), { key: "Enter", ctrlKey: true });
    expect(bridge.argsOf("message_send")).toHaveLength(1);

    fireEvent.click(within(screen.getByRole("dialog")).getAllByRole("button", { name: "Close" })[0]);
    expect(screen.queryByRole("alertdialog")).toBeNull();
    expect(onClose).toHaveBeenCalledTimes(1);
  });

  // A copy saved now could be sent a second time from Drafts, with what was
  // typed after queueing.
  it.each([
    ["the send was refused and queued before any data", queuedFailure],
    ["every recipient was refused for now", () => report([later("bob@example.net")], false)],
  ])("keeps the message as queued, neither edited nor saved, when %s", async (_, answer) => {
    const { bridge } = open(answer);
    fireEvent.click(sendButton());
    await vi.waitFor(() => expect(within(answerArea()).getByText(/waiting in the outbox/)).toBeTruthy());
    const dialog = screen.getByRole("dialog");
    const fields = [
      screen.getByRole("textbox", { name: "Message" }),
      ...["To (comma-separated)", "Cc", "Subject"].map((label) => within(dialog).getByLabelText(label)),
    ];
    for (const field of fields) {
      expect(field.readOnly).toBe(true);
      fireEvent.change(field, { target: { value: "typed after queueing" } });
    }
    expect(fields.map((field) => field.value)).toEqual(["Hello", "bob@example.net", "", "Hi"]);
    expect(within(dialog).getByLabelText("Protection").disabled).toBe(true);
    expect(screen.getByRole("button", { name: "Attach files" }).disabled).toBe(true);
    const save = screen.getByRole("button", { name: "Save draft" });
    expect(save.disabled).toBe(true);
    fireEvent.click(save);
    expect(bridge.argsOf("message_save_draft")).toHaveLength(0);
  });

  it("says beside Send that the queued message waits in the outbox, not that it failed", async () => {
    open(queuedFailure);
    fireEvent.click(sendButton());
    const box = await within(answerArea()).findByTestId("send-queued");
    expect(box.textContent).toBe(QUEUED_TEXT);
    expect(box.getAttribute("role")).toBe("status");
    expect(within(answerArea()).queryByRole("alert")).toBeNull();
  });

  // The server took the message: it is final, so no draft of it can be
  // saved to be sent again, by click or by Enter on the focused button.
  it.each([
    ["every recipient accepted", [accepted("bob@example.net")]],
    ["one recipient retried later", [accepted("bob@example.net"), later("eve@example.net")]],
  ])("a sent message is final: %s", async (_, recipients) => {
    const { bridge } = open(() => report(recipients, true));
    fireEvent.click(sendButton());
    await screen.findByTestId("send-report");
    const save = screen.getByRole("button", { name: "Save draft" });
    expect([save.disabled, sendButton().disabled]).toEqual([true, true]);
    expect(screen.getByRole("textbox", { name: "Message" }).readOnly).toBe(true);
    fireEvent.click(save);
    fireEvent.keyDown(save, { key: "Enter" });
    fireEvent.click(sendButton());
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(bridge.argsOf("message_save_draft")).toHaveLength(0);
    expect(bridge.argsOf("message_send")).toHaveLength(1);
  });
});

// The draft of a message the outbox holds: the back end refuses its send and
// its save with the outbox's text; the dialog turns final as when it queued.
describe("the draft of a message in the outbox", () => {
  const inOutbox = () =>
    Promise.reject({
      ...mailError("PolicyViolation", QUEUED_TEXT),
      diagnostic: "compose.queued_after_transient_failure.draft_in_outbox",
    });
  it.each([
    ["Send", () => fireEvent.click(sendButton())],
    ["Save draft", () => fireEvent.click(screen.getByRole("button", { name: "Save draft" }))],
  ])("%s refused: the dialog says the message waits in the outbox and is final", async (_, press) => {
    const bridge = installFakeBridge({ message_send: inOutbox, message_save_draft: inOutbox });
    render(
      <ComposeDialog
        accountId={ACCOUNT.id}
        initialTo="bob@example.net"
        initialBody="Queued once"
        draftIdentity={{ mailbox: "Drafts", uid_validity: 5, uid: 9 }}
      />,
    );
    press();
    expect((await within(answerArea()).findByTestId("send-queued")).textContent).toBe(QUEUED_TEXT);
    expect(screen.getByRole("button", { name: "Save draft" }).disabled).toBe(true);
    expect(sendButton().disabled).toBe(true);
    expect(screen.getByRole("textbox", { name: "Message" }).readOnly).toBe(true);
    expect(bridge.names().filter((name) => name === "message_send" || name === "message_save_draft")).toHaveLength(1);
  });
});

describe("the close question while Send runs", () => {
  it("keeps Send off once the outbox took the message under the question", async () => {
    const sending = deferred();
    const { bridge, onClose } = open(() => sending.promise);
    fireEvent.click(sendButton());
    await screen.findByRole("button", { name: "Sending…" });
    fireEvent.click(within(screen.getByRole("dialog")).getAllByRole("button", { name: "Close" })[0]);
    const question = screen.getByRole("alertdialog");
    expect(within(question).getByRole("button", { name: "Save draft" }).disabled).toBe(true);

    sending.reject({ ...mailError("SmtpUnavailable", QUEUED_TEXT), diagnostic: "compose.queued_after_transient_failure" });
    await within(answerArea()).findByTestId("send-queued");
    expect(screen.getByRole("alertdialog")).toBe(question);
    // The outbox holds the message now: it is final, and a draft of it could go out twice.
    expect(within(question).getByRole("button", { name: "Save draft" }).disabled).toBe(true);
    fireEvent.click(within(question).getByRole("button", { name: "Keep editing" }));
    expect(screen.queryByRole("alertdialog")).toBeNull();
    expect(sendButton().disabled).toBe(true);
    fireEvent.submit(sendButton().closest("form"));
    expect(bridge.argsOf("message_send")).toHaveLength(1);
    expect(onClose).not.toHaveBeenCalled();
  });
});

describe("send report of recipients that will be retried", () => {
  it.each([
    [
      "all refused for now",
      report([later("bob@example.net")], false),
      [
        "The message is waiting in the outbox and will be sent again later.",
        "PGP: not encrypted",
        "No Sent copy was saved.",
        "bob@example.net: will be retried (451) — not now",
      ],
    ],
    [
      "one refused for now, one for good",
      report([later("bob@example.net"), refused("eve@example.net")], false),
      [
        "The server did not accept the message.",
        "It is waiting in the outbox for the recipients that will be retried.",
        "PGP: not encrypted",
        "No Sent copy was saved.",
        "bob@example.net: will be retried (451) — not now",
        "eve@example.net: rejected (550) — unknown user",
      ],
    ],
    [
      "one accepted, one refused for now",
      report([accepted("ann@example.net"), later("bob@example.net")], true),
      [
        "Message accepted by the server.",
        "It is waiting in the outbox for the recipients that will be retried.",
        "PGP: not encrypted",
        "Sent copy saved to the provider.",
        "ann@example.net: accepted",
        "bob@example.net: will be retried (451) — not now",
      ],
    ],
  ])("%s", async (_, answer, lines) => {
    open(answer, answer.recipients.map((entry) => entry.recipient).join(", "));
    fireEvent.click(sendButton());
    await screen.findByTestId("send-report");
    expect(reportText()).toEqual(lines);
  });
});
