import { describe, expect, it, vi } from "vitest";
import { fireEvent, render, screen } from "@testing-library/react";
import ReaderPane from "./ReaderPane.jsx";
import { ACCOUNT, installFakeBridge, mailError } from "../test/fakeBridge.js";

const MESSAGE = {
  uid: 42,
  subject: "Quarterly",
  from: "Bob <bob@example.net>",
  to: ["ada@example.org"],
  cc: ["cy@example.com"],
  bcc: [],
  date_unix: null,
  text: "Read https://example.org/report). Then javascript:alert(1)",
  sanitized_html: null,
  attachments: [{ filename: "report.pdf", mime_type: "application/pdf", size_bytes: 2048, inline: false, content_id: null }],
  blocked_remote_images: true,
  encryption: { scheme: "None", body_encrypted: false, subject_encrypted: false, signature: "Absent", warnings: [] },
  learned_pgp_key: null,
  pgp_key_change: null,
  uid_validity: 7,
  flagged: false,
  has_unsupported_content: false,
  unsupported_content_reason: null,
};

function show(handlers = {}, message = MESSAGE, mailbox = "INBOX", { answered = false, onFlagsChanged } = {}) {
  const bridge = installFakeBridge(handlers);
  const onCompose = vi.fn();
  const onMessageGone = vi.fn();
  const view = render(
    <ReaderPane
      message={message}
      loading={false}
      answered={answered}
      accountId={ACCOUNT.id}
      mailbox={mailbox}
      archiveName="Archive"
      onCompose={onCompose}
      onFlagsChanged={onFlagsChanged}
      onMessageGone={onMessageGone}
    />,
  );
  return { bridge, onCompose, onMessageGone, view };
}

const notice = () => screen.findByTestId("reader-notice").then((node) => node.textContent);

describe("reader pane", () => {
  it.each([
    [true, false, "Opening message…"],
    [false, true, "Select a message to read it."],
  ])("loading %j, empty %j shows %j", (loading, empty, text) => {
    installFakeBridge();
    render(<ReaderPane message={empty ? null : MESSAGE} loading={loading} accountId={ACCOUNT.id} mailbox="INBOX" />);
    expect(screen.getByText(text)).toBeTruthy();
  });

  it("shows the header, the blocked strip, the protection box and the attachments", async () => {
    show();
    expect(screen.getByRole("heading", { name: "Quarterly" })).toBeTruthy();
    expect(screen.getByText("to ada@example.org · cc cy@example.com")).toBeTruthy();
    expect(screen.getByText("Unknown date")).toBeTruthy();
    expect(screen.getByText(/^Remote images and active content were blocked/)).toBeTruthy();
    expect(screen.getByText("Not encrypted")).toBeTruthy();
    expect(screen.getByText("Attachments (1)")).toBeTruthy();
    expect(screen.getByText("report.pdf · 2.0 KB")).toBeTruthy();
    expect(await screen.findByRole("button", { name: "Move to Archive" })).toBeTruthy();
  });

  it("offers only the draft edit in a drafts folder", async () => {
    const { onCompose } = show({}, MESSAGE, "[Gmail]/DRAFTS");
    for (const name of ["Reply", "Reply to all", "Forward"]) expect(screen.queryByRole("button", { name })).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "Edit / Send draft" }));
    expect(onCompose).toHaveBeenCalledWith("edit_draft", MESSAGE);
  });

  it("hides the save buttons of an encrypted message's attachments", () => {
    show({}, { ...MESSAGE, encryption: { ...MESSAGE.encryption, scheme: "OpenPgp", body_encrypted: true } });
    expect(screen.getByText(/^These travelled inside the encryption\./)).toBeTruthy();
    expect(screen.queryByRole("button", { name: "Save report.pdf" })).toBeNull();
    expect(screen.getByText("Subject and routing headers were visible to the mail provider.")).toBeTruthy();
  });

  it("links the text body, opens an allowed link through the opener and blocks the rest", async () => {
    const { bridge } = show({ "opener.open_url": null });
    const link = screen.getByRole("link", { name: "https://example.org/report" });
    expect(link.getAttribute("rel")).toBe("noopener noreferrer nofollow");
    expect(screen.queryByRole("link", { name: /javascript/ })).toBeNull();
    fireEvent.click(link);
    await vi.waitFor(() => expect(bridge.argsOf("opener.open_url")).toEqual([{ url: "https://example.org/report" }]));
  });

  it("puts the prepared HTML into a frame that may not run scripts", async () => {
    show({}, { ...MESSAGE, sanitized_html: '<p>Hi <a href="javascript:alert(1)">x</a> https://example.org/a</p>' });
    const frame = screen.getByTitle("message body");
    expect(frame.getAttribute("sandbox")).toBe("allow-same-origin");
    await vi.waitFor(() => expect(frame.getAttribute("srcdoc")).toBeTruthy());
    const srcdoc = frame.getAttribute("srcdoc");
    expect(srcdoc.startsWith("<!doctype html>")).toBe(true);
    expect(srcdoc).not.toContain("javascript:");
    expect(srcdoc).toContain('href="https://example.org/a"');
  });

  it("stars at once and takes the star back when the server refuses", async () => {
    const { bridge } = show({ message_set_flags: () => Promise.reject(mailError("ServerRejected", "No.")) });
    fireEvent.click(screen.getByRole("button", { name: "Star" }));
    expect(screen.getByRole("button", { name: "Remove star" })).toBeTruthy();
    expect(await notice()).toBe("No.");
    expect(screen.getByRole("button", { name: "Star" })).toBeTruthy();
    expect(bridge.argsOf("message_set_flags")).toEqual([
      { accountId: ACCOUNT.id, mailbox: "INBOX", uid: 42, seen: true, flagged: true, answered: false, expectedUidValidity: 7 },
    ]);
  });

  it("keeps the row's \\Answered flag when starring and tells the list", async () => {
    const onFlagsChanged = vi.fn();
    const { bridge } = show({ message_set_flags: null }, MESSAGE, "INBOX", { answered: true, onFlagsChanged });
    fireEvent.click(screen.getByRole("button", { name: "Star" }));
    await vi.waitFor(() => expect(onFlagsChanged).toHaveBeenCalledWith(42, { seen: true, flagged: true }));
    expect(bridge.argsOf("message_set_flags")[0]).toMatchObject({ flagged: true, answered: true });
  });

  it.each([
    [true, "Moved to Trash."],
    [false, "Permanently deleted — this account has no Trash folder, so it cannot be recovered."],
  ])("delete answered %j says %j and lets the message go", async (trashed, text) => {
    const { onMessageGone } = show({ message_delete: trashed });
    fireEvent.click(screen.getByRole("button", { name: "Delete" }));
    expect(await notice()).toBe(text);
    expect(onMessageGone).toHaveBeenCalledWith(42, text);
  });

  it("saves an attachment where the save panel says", async () => {
    const { bridge } = show({
      attachment_suggested_name: "report.pdf",
      "dialog.save": "/home/ada/report.pdf",
      attachment_save: "report.pdf",
    });
    fireEvent.click(screen.getByRole("button", { name: "Save report.pdf" }));
    expect(await notice()).toBe("Saved report.pdf.");
    expect(bridge.argsOf("dialog.save")).toEqual([{ options: { defaultPath: "report.pdf" } }]);
    expect(bridge.argsOf("attachment_save")).toEqual([
      { accountId: ACCOUNT.id, mailbox: "INBOX", expectedUidValidity: 7, uid: 42, index: 0, destination: "/home/ada/report.pdf" },
    ]);
  });

  it("sends nothing when the save panel is cancelled", async () => {
    const { bridge } = show({ attachment_suggested_name: "report.pdf", "dialog.save": null });
    fireEvent.click(screen.getByRole("button", { name: "Save report.pdf" }));
    await vi.waitFor(() => expect(bridge.names()).toContain("dialog.save"));
    expect(bridge.names()).not.toContain("attachment_save");
  });
});
