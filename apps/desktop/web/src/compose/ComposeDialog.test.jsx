import { describe, expect, it, vi } from "vitest";
import { fireEvent, render, screen, within } from "@testing-library/react";
import ComposeDialog from "./ComposeDialog.jsx";
import { ACCOUNT, deferred, installFakeBridge, mailError } from "../test/fakeBridge.js";

const DRAFT = { mailbox: "Drafts", uid_validity: 5, uid: 9 };
const PAYLOAD = { filename: "kept.txt", mime_type: "text/plain", bytes: btoa("k".repeat(3000)), inline: false, content_id: null };
const FAILED = { index: 1, filename: "lost.pdf", mime_type: "application/pdf", size_bytes: 10, error: "gone" };

const report = (recipients, data_accepted = true) => ({
  data_accepted,
  sent_copy_saved: data_accepted,
  recipients,
  encryption: { body_encrypted: false, signature: "Absent" },
  warnings: [],
});
const accepted = (recipient) => ({ recipient, accepted: true, code: 250, detail: null });
const refused = (recipient) => ({ recipient, accepted: false, code: 550, detail: "unknown user" });

function open(handlers, props = {}) {
  const bridge = installFakeBridge(handlers);
  const onSent = vi.fn();
  const onClose = vi.fn();
  render(
    <ComposeDialog accountId={ACCOUNT.id} initialTo="bob@example.net" initialSubject="Hi" onSent={onSent} onClose={onClose} {...props} />,
  );
  return { bridge, onSent, onClose };
}

const body = () => screen.getByRole("textbox", { name: "Message" });
const typeBody = (text) => fireEvent.change(body(), { target: { value: text } });
const send = () => fireEvent.click(screen.getByRole("button", { name: "Send" }));
const sentInputs = (bridge) => bridge.argsOf("message_send").map((args) => args.compose);

describe("compose dialog", () => {
  it("keeps everything and refuses a second Send after a partly accepted send", async () => {
    const { bridge, onSent } = open(
      { message_send: report([accepted("bob@example.net"), refused("eve@example.net")]) },
      { initialTo: "bob@example.net, eve@example.net" },
    );
    typeBody("Hello");
    send();
    const box = await screen.findByTestId("send-report");
    expect(within(box).getByText("bob@example.net: accepted")).toBeTruthy();
    expect(within(box).getByText("eve@example.net: rejected (550) — unknown user")).toBeTruthy();
    expect(body().value).toBe("Hello");
    expect(screen.getByRole("button", { name: "Send" }).disabled).toBe(true);
    send();
    fireEvent.submit(body().closest("form"));
    expect(bridge.argsOf("message_send")).toHaveLength(1);
    expect(onSent).not.toHaveBeenCalled();
    expect(screen.getByRole("button", { name: "Done" })).toBeTruthy();
    expect(screen.getByRole("button", { name: "Close" })).toBeTruthy();
  });

  it("lets Send be pressed again when the server took nothing", async () => {
    const { bridge } = open({ message_send: report([refused("bob@example.net")], false) });
    send();
    await screen.findByText("The server did not accept the message.");
    expect(screen.getByRole("button", { name: "Send" }).disabled).toBe(false);
    send();
    await vi.waitFor(() => expect(bridge.argsOf("message_send")).toHaveLength(2));
  });

  it("clears the sent text and removes the draft it replaces for good", async () => {
    const { bridge, onSent } = open(
      { message_send: report([accepted("bob@example.net")]), message_remove_draft: null },
      { draftIdentity: DRAFT, existingAttachments: [PAYLOAD], initialBody: "draft text" },
    );
    send();
    await vi.waitFor(() => expect(onSent).toHaveBeenCalled());
    expect(sentInputs(bridge)[0]).toMatchObject({ previous_draft: DRAFT, existing_attachments: [PAYLOAD] });
    expect(bridge.argsOf("message_remove_draft")).toEqual([
      { accountId: ACCOUNT.id, mailbox: "Drafts", uid: 9, expectedUidValidity: 5 },
    ]);
    // Never the user's delete, which moves a message to the Trash.
    expect(bridge.argsOf("message_delete")).toEqual([]);
    expect(body().value).toBe("");
    expect(screen.queryByText(/kept\.txt/)).toBeNull();
  });

  it("shows a pending clean-up and retries it", async () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    let fail = true;
    const { onSent } = open(
      {
        message_send: report([accepted("bob@example.net")]),
        message_remove_draft: () => (fail ? Promise.reject(mailError("NetworkError", "offline")) : null),
      },
      { draftIdentity: DRAFT },
    );
    send();
    expect(await screen.findByText("Message sent successfully, but draft cleanup on server is pending.")).toBeTruthy();
    expect(console.error).toHaveBeenCalledWith("Failed to clean up draft after send", expect.anything());
    fireEvent.click(screen.getByRole("button", { name: "Retry Cleanup" }));
    expect(await screen.findByText("Draft cleanup failed: offline")).toBeTruthy();
    fail = false;
    fireEvent.click(screen.getByRole("button", { name: "Retry Cleanup" }));
    await vi.waitFor(() => expect(onSent).toHaveBeenCalled());
    expect(screen.queryByText(/draft cleanup on server is pending/)).toBeNull();
  });

  it.each([
    ["unedited", "<p>draft</p>", null],
    ["edited", null, "draft!"],
  ])("an %s draft body sends body_html %j", async (_, html, edit) => {
    const { bridge } = open(
      { message_send: report([accepted("bob@example.net")]) },
      { initialBody: "draft", initialBodyHtml: "<p>draft</p>" },
    );
    if (edit) typeBody(edit);
    send();
    await vi.waitFor(() => expect(sentInputs(bridge)).toHaveLength(1));
    expect(sentInputs(bridge)[0].body_html).toBe(html);
  });

  it("saves a draft, says it is unencrypted, and replaces it on the next save", async () => {
    const { bridge } = open({ message_save_draft: DRAFT });
    const save = screen.getByRole("button", { name: "Save draft" });
    expect(save.title).toBe("Drafts are stored by your mail provider without PGP encryption.");
    fireEvent.click(save);
    expect(await screen.findByText(/^Draft saved to the provider\. Drafts are not PGP-encrypted/)).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Save draft" }));
    await vi.waitFor(() => expect(bridge.argsOf("message_save_draft")).toHaveLength(2));
    const [first, second] = bridge.argsOf("message_save_draft").map((args) => args.compose);
    expect(first.previous_draft).toBeNull();
    expect(second.previous_draft).toEqual(DRAFT);
  });

  it("lists a chosen file once, however often it is chosen", async () => {
    const { bridge } = open({
      "dialog.open": ["/home/ada/a.txt", "/home/ada/a.txt", "/home/ada/b.txt"],
      message_send: report([accepted("bob@example.net")], false),
    });
    fireEvent.click(screen.getByRole("button", { name: "Attach files" }));
    await screen.findByText("b.txt");
    fireEvent.click(screen.getByRole("button", { name: "Attach files" }));
    await vi.waitFor(() => expect(bridge.argsOf("dialog.open")).toHaveLength(2));
    expect(bridge.argsOf("dialog.open")[0]).toEqual({ options: { multiple: true, directory: false } });
    send();
    await vi.waitFor(() => expect(sentInputs(bridge)).toHaveLength(1));
    expect(sentInputs(bridge)[0].attachment_paths).toEqual(["/home/ada/a.txt", "/home/ada/b.txt"]);
  });

  it("shows a loaded attachment's size from its Base64 text and passes the text back unchanged", async () => {
    const { bridge } = open({ message_save_draft: DRAFT }, { existingAttachments: [PAYLOAD] });
    expect(screen.getByText("kept.txt (3 KB)")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Save draft" }));
    await vi.waitFor(() => expect(bridge.argsOf("message_save_draft")).toHaveLength(1));
    expect(bridge.argsOf("message_save_draft")[0].compose.existing_attachments).toEqual([PAYLOAD]);
  });

  it("opens a draft with a failed attachment blocked; a successful Retry unblocks it", async () => {
    const { bridge } = open(
      { attachment_get: PAYLOAD, message_send: report([accepted("bob@example.net")]), message_remove_draft: null },
      { draftIdentity: DRAFT, failedAttachments: [FAILED], unsupportedContentReason: "ignored while listed" },
    );
    expect(screen.getByTestId("compose-blocked").textContent).toContain(
      "Failed to load draft attachment(s): lost.pdf. Saving and sending are blocked to prevent data loss.",
    );
    expect(screen.getByRole("button", { name: "Send" }).disabled).toBe(true);
    expect(screen.getByRole("button", { name: "Save draft" }).disabled).toBe(true);
    fireEvent.click(screen.getByRole("button", { name: "Retry" }));
    await screen.findByText("kept.txt (3 KB)");
    expect(bridge.argsOf("attachment_get")).toEqual([
      { accountId: ACCOUNT.id, mailbox: "Drafts", expectedUidValidity: 5, uid: 9, index: 1 },
    ]);
    expect(screen.queryByTestId("compose-blocked")).toBeNull();
    send();
    await vi.waitFor(() => expect(sentInputs(bridge)).toHaveLength(1));
    expect(sentInputs(bridge)[0]).toMatchObject({ has_unsupported_content: false, unsupported_content_reason: null });
    // The sent draft is removed for good, by its identity.
    await vi.waitFor(() =>
      expect(bridge.argsOf("message_remove_draft")).toEqual([
        { accountId: ACCOUNT.id, mailbox: "Drafts", uid: 9, expectedUidValidity: 5 },
      ]),
    );
    expect(bridge.names()).not.toContain("message_delete");
  });

  it("stays blocked once a failed attachment was removed", () => {
    const { bridge } = open({}, { draftIdentity: DRAFT, failedAttachments: [FAILED] });
    fireEvent.click(screen.getByRole("button", { name: "Remove failed lost.pdf" }));
    expect(screen.getByTestId("compose-blocked").textContent).toContain("Removing failed items does not recover missing data.");
    fireEvent.submit(body().closest("form"));
    expect(screen.getAllByText(/Saving and sending remain blocked/)).toHaveLength(2);
    expect(bridge.names()).toEqual([]);
  });

  it("shows the forward's notices", () => {
    open({}, { title: "Forward", protectionNotice: "P notice", attachmentNotice: "A notice" });
    expect(screen.getByRole("dialog", { name: "Forward" })).toBeTruthy();
    expect(screen.getByText("Protection is not carried over")).toBeTruthy();
    expect(screen.getByText("P notice")).toBeTruthy();
    expect(screen.getByText("A notice")).toBeTruthy();
  });

  it("shows the queued-in-outbox refusal as an error", async () => {
    open({ message_send: () => Promise.reject(mailError("NetworkError", "waiting in the outbox")) });
    send();
    expect(await screen.findByText("waiting in the outbox")).toBeTruthy();
  });
});

const NO_KEY_TEXT = "Some recipients have no usable key. Sending now would put the message body in the clear for everyone on it.";
const undecided = () =>
  Promise.reject({
    ...mailError("PolicyViolation", NO_KEY_TEXT),
    diagnostic: "the send decision is unresolved; ask the user before sealing",
  });
const answerArea = () => screen.getByTestId("send-answer");
const button = (name) => screen.getByRole("button", { name });

describe("what answers Send", () => {
  it("puts the send decision next to Send, announced, with its choices one click away", async () => {
    const { bridge } = open({
      message_send: ({ compose }) => (compose.encryption === "when_possible" ? undecided() : report([accepted("bob@example.net")])),
    });
    typeBody("Hello");
    send();
    const decision = await within(answerArea()).findByTestId("send-decision");
    expect(decision.getAttribute("role")).toBe("alert");
    expect(decision.textContent).toContain(NO_KEY_TEXT);
    // The answer area is the footer's, beside the Send button, not inside the scrolled fields.
    expect(answerArea().parentElement).toBe(button("Send").closest("form"));
    expect(answerArea().contains(body())).toBe(false);

    // Pressing Send again answers again: a fresh box, not the same one left standing.
    send();
    await vi.waitFor(() => expect(bridge.argsOf("message_send")).toHaveLength(2));
    await vi.waitFor(() => expect(within(answerArea()).getByTestId("send-decision")).not.toBe(decision));

    fireEvent.click(within(answerArea()).getByRole("button", { name: "Send clear" }));
    expect(await within(answerArea()).findByTestId("send-report")).toBeTruthy();
    expect(sentInputs(bridge).map((input) => input.encryption)).toEqual(["when_possible", "when_possible", "clear"]);
    expect(screen.getByLabelText("Protection").value).toBe("clear");
    expect(within(answerArea()).queryByTestId("send-decision")).toBeNull();
  });

  it("offers signing only as the other choice", async () => {
    const { bridge } = open({
      message_send: ({ compose }) => (compose.encryption === "when_possible" ? undecided() : report([accepted("bob@example.net")])),
    });
    send();
    fireEvent.click(await within(answerArea()).findByRole("button", { name: "Send signed only" }));
    await vi.waitFor(() => expect(sentInputs(bridge).map((input) => input.encryption)).toEqual(["when_possible", "sign_only"]));
  });

  it("shows an error next to Send, anew on every press", async () => {
    const { bridge } = open(
      { message_send: () => Promise.reject(mailError("PolicyViolation", "One of the recipient addresses is not valid.")) },
      { initialTo: "Bob <bob@example.net>" },
    );
    send();
    const first = await within(answerArea()).findByRole("alert");
    expect(first.textContent).toBe("One of the recipient addresses is not valid.");
    send();
    await vi.waitFor(() => expect(bridge.argsOf("message_send")).toHaveLength(2));
    await vi.waitFor(() => expect(within(answerArea()).getByRole("alert")).not.toBe(first));
    expect(within(answerArea()).getAllByRole("alert")).toHaveLength(1);
  });
});

describe("busy texts", () => {
  it("gives each running action its own text", async () => {
    const saving = deferred();
    const sending = deferred();
    const retrying = deferred();
    open(
      { message_save_draft: () => saving.promise, message_send: () => sending.promise, attachment_get: () => retrying.promise },
      { draftIdentity: DRAFT, failedAttachments: [FAILED] },
    );
    fireEvent.click(button("Retry"));
    expect(await screen.findByRole("button", { name: "Retrying…" })).toBeTruthy();
    expect(button("Send").disabled).toBe(true);
    expect(button("Save draft").disabled).toBe(true);
    retrying.resolve(PAYLOAD);
    await screen.findByText("kept.txt (3 KB)");

    fireEvent.click(button("Save draft"));
    expect(await screen.findByRole("button", { name: "Working…" })).toBeTruthy();
    expect(button("Send").disabled).toBe(true);
    saving.resolve(DRAFT);
    await screen.findByText(/^Draft saved to the provider/);

    send();
    expect(await screen.findByRole("button", { name: "Sending…" })).toBeTruthy();
    expect(button("Save draft").disabled).toBe(true);
    sending.resolve(report([accepted("bob@example.net")], false));
    expect(await screen.findByRole("button", { name: "Send" })).toBeTruthy();
  });
});

describe("closing", () => {
  const closeButton = () => within(screen.getByRole("dialog")).getAllByRole("button", { name: "Close" })[0];
  const asked = () => screen.queryByRole("alertdialog", { name: "Discard this message?" });

  it("closes at once untouched, and asks before throwing typed text away", () => {
    const { onClose, bridge } = open({});
    fireEvent.click(closeButton());
    expect(asked()).toBeNull();
    expect(onClose).toHaveBeenCalledTimes(1);

    typeBody("Half a thought");
    const subject = screen.getByLabelText("Subject");
    subject.focus();
    fireEvent.click(closeButton());
    const question = asked();
    expect(within(question).getAllByRole("button").map((entry) => entry.textContent)).toEqual([
      "Save draft",
      "Discard",
      "Keep editing",
    ]);
    expect(document.activeElement).toBe(within(question).getByRole("button", { name: "Keep editing" }));
    fireEvent.click(within(question).getByRole("button", { name: "Keep editing" }));
    expect(asked()).toBeNull();
    expect(body().value).toBe("Half a thought");
    // Back in the field that had the focus before Close, not on the page.
    expect(document.activeElement).toBe(subject);
    expect(onClose).toHaveBeenCalledTimes(1);

    body().focus();
    fireEvent.click(closeButton());
    fireEvent.keyDown(asked(), { key: "Escape" });
    expect(asked()).toBeNull();
    expect(document.activeElement).toBe(body());
    expect(onClose).toHaveBeenCalledTimes(1);

    fireEvent.click(closeButton());
    fireEvent.click(within(asked()).getByRole("button", { name: "Discard" }));
    expect(onClose).toHaveBeenCalledTimes(2);
    expect(bridge.names()).toEqual([]);
  });

  it("saves the draft and closes, or stays open with the error when saving fails", async () => {
    let fail = true;
    const { onClose, bridge } = open({
      message_save_draft: () => (fail ? Promise.reject(mailError("ImapUnavailable", "No server.")) : DRAFT),
    });
    fireEvent.change(screen.getByLabelText("Subject"), { target: { value: "Changed" } });
    fireEvent.click(closeButton());
    fireEvent.click(within(asked()).getByRole("button", { name: "Save draft" }));
    expect((await within(answerArea()).findByRole("alert")).textContent).toBe("No server.");
    expect(onClose).not.toHaveBeenCalled();

    fail = false;
    fireEvent.click(closeButton());
    fireEvent.click(within(asked()).getByRole("button", { name: "Save draft" }));
    await vi.waitFor(() => expect(onClose).toHaveBeenCalledTimes(1));
    expect(bridge.argsOf("message_save_draft")).toHaveLength(2);
    expect(bridge.argsOf("message_save_draft")[1].compose.subject).toBe("Changed");
  });

  it("does not ask once the text is saved or sent, and asks again after new typing", async () => {
    const { bridge, onClose } = open({
      message_save_draft: DRAFT,
      message_send: report([accepted("bob@example.net")]),
      message_remove_draft: null,
    });
    typeBody("Kept");
    fireEvent.click(button("Save draft"));
    await screen.findByText(/^Draft saved to the provider/);
    fireEvent.click(closeButton());
    expect(asked()).toBeNull();
    expect(onClose).toHaveBeenCalledTimes(1);

    typeBody("Kept, and more");
    fireEvent.click(closeButton());
    expect(asked()).not.toBeNull();
    fireEvent.click(within(asked()).getByRole("button", { name: "Keep editing" }));
    send();
    await screen.findByTestId("send-report");
    await vi.waitFor(() => expect(bridge.argsOf("message_remove_draft")).toHaveLength(1));
    fireEvent.click(button("Done"));
    expect(asked()).toBeNull();
    expect(onClose).toHaveBeenCalledTimes(2);
  });
});
