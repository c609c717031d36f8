// Opening messages inside MailApp: what the reader shows while an open runs,
// after it fails, and which message each reader action is about.
import { describe, expect, it, vi } from "vitest";
import { fireEvent, render, screen, within } from "@testing-library/react";
import MailApp from "../frame/MailApp.jsx";
import { ACCOUNT, deferred, installFakeBridge, mailError, summary } from "../test/fakeBridge.js";

const detail = (uid, fields = {}) => ({
  uid,
  uid_validity: 41,
  subject: `Subject ${uid}`,
  from: `Sender ${uid} <s${uid}@example.net>`,
  to: ["ada@example.org"],
  cc: [],
  bcc: [],
  date_unix: 1700000000,
  text: `Text of ${uid}`,
  sanitized_html: null,
  attachments: [],
  blocked_remote_images: false,
  encryption: { scheme: "None", body_encrypted: false, subject_encrypted: false, signature: "Absent", warnings: [] },
  learned_pgp_key: null,
  pgp_key_change: null,
  flagged: false,
  has_unsupported_content: false,
  unsupported_content_reason: null,
  ...fields,
});

// message_get answers from `answers[uid]`: a detail, a function, or a promise.
function start(answers, handlers = {}) {
  const bridge = installFakeBridge({
    applock_status: { armed: false, unlocked: false },
    accounts_list: [ACCOUNT],
    provider_preset: null,
    mailbox_archive_name: null,
    mailboxes_list: [{ name: "INBOX", special_use: "Inbox" }],
    messages_list: [summary(1), summary(2), summary(3)],
    message_get: ({ uid }) => (typeof answers[uid] === "function" ? answers[uid]() : answers[uid]),
    ...handlers,
  });
  render(<MailApp />);
  return bridge;
}

const openRow = async (uid) => {
  const row = await screen.findByText(`Subject ${uid}`);
  fireEvent.click(row.closest("button"));
};
const reader = () => within(screen.getByRole("main", { name: "Reader" }));
const shownSubject = () => reader().queryByRole("heading", { level: 2 })?.textContent ?? null;
const gone = () => Promise.reject(mailError("MailboxStateInvalid", "The message is no longer on the server."));

describe("opening a message", () => {
  it("clears the shown message at once and, when the open fails, shows the error and no actions", async () => {
    const second = deferred();
    const bridge = start({ 1: detail(1, { flagged: true }), 2: () => second.promise, 3: detail(3) }, { message_set_flags: null });
    await openRow(1);
    await vi.waitFor(() => expect(shownSubject()).toBe("Subject 1"));

    await openRow(2);
    // While the second one is on its way, nothing of the first one is left to act on.
    expect(reader().getByText("Opening message…")).toBeTruthy();
    expect(reader().queryByRole("button", { name: "Remove star" })).toBeNull();
    second.reject(mailError("MailboxStateInvalid", "The message is no longer on the server."));

    const error = await screen.findByTestId("open-error");
    expect(error.textContent).toBe("The message is no longer on the server.");
    expect(error.getAttribute("role")).toBe("alert");
    expect(within(screen.getByRole("region", { name: "Messages" })).getByTestId("open-error")).toBe(error);
    expect(reader().getByText("This message could not be opened.")).toBeTruthy();
    for (const name of ["Star", "Remove star", "Delete", "Reply", "Reply to all", "Forward"]) {
      expect(reader().queryByRole("button", { name })).toBeNull();
    }
    expect(bridge.argsOf("message_set_flags")).toEqual([]);

    // The next open takes the error away and shows its own message.
    await openRow(3);
    await vi.waitFor(() => expect(shownSubject()).toBe("Subject 3"));
    expect(screen.queryByTestId("open-error")).toBeNull();
    expect(bridge.argsOf("message_get").map((args) => args.uid)).toEqual([1, 2, 3]);
  });

  it("keeps a late star answer about one message off the next one", async () => {
    const star = deferred();
    const bridge = start({ 1: detail(1), 2: detail(2), 3: gone }, { message_set_flags: () => star.promise });
    await openRow(1);
    await vi.waitFor(() => expect(shownSubject()).toBe("Subject 1"));
    fireEvent.click(reader().getByRole("button", { name: "Star" }));
    await openRow(2);
    await vi.waitFor(() => expect(shownSubject()).toBe("Subject 2"));
    star.reject(mailError("ServerRejected", "No."));
    await new Promise((resolve) => setTimeout(resolve, 20));
    expect(reader().getByRole("button", { name: "Star" })).toBeTruthy();
    expect(screen.queryByTestId("reader-notice")).toBeNull();
    // The star went to the message it was pressed on, and only to it.
    expect(bridge.argsOf("message_set_flags").map((args) => args.uid)).toEqual([1]);

    // Starring after a failed open of another message has nothing to press.
    await openRow(3);
    await screen.findByTestId("open-error");
    expect(reader().queryByRole("button", { name: "Star" })).toBeNull();
    expect(bridge.argsOf("message_set_flags")).toHaveLength(1);
  });

  it("sends the listed row's uid_validity with message_get", async () => {
    const bridge = start({ 2: detail(2) }, { messages_list: [summary(1), summary(2, { uid_validity: 52 })] });
    await openRow(2);
    await vi.waitFor(() => expect(shownSubject()).toBe("Subject 2"));
    expect(bridge.argsOf("message_get")).toEqual([
      { accountId: ACCOUNT.id, mailbox: "INBOX", uid: 2, expectedUidValidity: 52 },
    ]);
  });
});

describe("answers of the reader's actions", () => {
  it("clears an earlier action's answer when archiving or deleting starts and shows this one's", async () => {
    const moving = deferred();
    start(
      { 1: detail(1), 2: detail(2) },
      {
        mailbox_archive_name: "Archive",
        mailboxes_list: [
          { name: "INBOX", special_use: "Inbox" },
          { name: "Archive", special_use: "Archive" },
        ],
        messages_set_flags_bulk: ({ updates }) => updates.length,
        message_move: () => moving.promise,
        message_delete: true,
      },
    );
    const column = () => within(screen.getByRole("region", { name: "Messages" }));
    await screen.findByText("Subject 3");
    fireEvent.click(screen.getByRole("checkbox", { name: "Select Subject 3" }));
    fireEvent.click(screen.getByRole("button", { name: "Mark read" }));
    expect((await column().findByRole("status")).textContent).toBe("1 message updated.");

    await openRow(1);
    fireEvent.click(await reader().findByRole("button", { name: "Move to Archive" }));
    // While the move runs, the earlier answer is gone, not standing for this one.
    expect(column().queryByRole("status")).toBeNull();
    moving.resolve(null);
    expect((await column().findByRole("status")).textContent).toBe("Moved to Archive.");
    expect(document.querySelector('li[data-uid="1"]')).toBeNull();

    await openRow(2);
    fireEvent.click(await reader().findByRole("button", { name: "Delete" }));
    expect((await column().findByText("Moved to Trash.")).getAttribute("role")).toBe("status");
    expect(column().getAllByRole("status")).toHaveLength(1);
    expect(reader().getByText("Select a message to read it.")).toBeTruthy();
  });
});

// The bulk bar and the reader archive to the mailbox the back end names, not
// to one the frontend picks from the folder list itself.
describe("the archive mailbox", () => {
  // A name-only "archive" listed before the mailbox with the Archive role: the
  // back end's rule prefers the role.
  const FOLDERS = [
    { name: "INBOX", special_use: "Inbox" },
    { name: "archive", special_use: "Custom" },
    { name: "Old", special_use: "Archive" },
  ];

  it.each([
    ["the back end's name", () => "Old", "Old"],
    ["no archive mailbox", () => null, null],
    ["a failed answer", () => Promise.reject(mailError("ImapUnavailable", "offline")), null],
  ])("follows %s in the bulk bar and the reader alike", async (_, answer, target) => {
    const bridge = start(
      { 1: detail(1) },
      { mailboxes_list: FOLDERS, mailbox_archive_name: answer, messages_move_bulk: ({ uids }) => uids.length },
    );
    await openRow(1);
    await vi.waitFor(() => expect(shownSubject()).toBe("Subject 1"));
    fireEvent.click(screen.getByRole("checkbox", { name: "Select Subject 2" }));
    const bulkArchive = () => screen.queryByRole("button", { name: "Archive selected messages" });
    if (target === null) {
      expect(bulkArchive()).toBeNull();
      expect(reader().queryByRole("button", { name: /^Move to/ })).toBeNull();
    } else {
      expect(reader().getByRole("button", { name: `Move to ${target}` })).toBeTruthy();
      fireEvent.click(bulkArchive());
      await vi.waitFor(() => expect(bridge.argsOf("messages_move_bulk")).toHaveLength(1));
      expect(bridge.argsOf("messages_move_bulk")[0].toMailbox).toBe(target);
    }
    expect(bridge.argsOf("mailbox_archive_name")).toEqual([{ accountId: ACCOUNT.id }]);
  });

  it("is asked again when Refresh lists the folders again", async () => {
    let name = null;
    const bridge = start({}, { mailboxes_list: () => [...FOLDERS], mailbox_archive_name: () => name });
    fireEvent.click(await screen.findByRole("checkbox", { name: "Select Subject 2" }));
    expect(screen.queryByRole("button", { name: "Archive selected messages" })).toBeNull();
    name = "Old";
    fireEvent.click(screen.getByRole("button", { name: "Refresh" }));
    fireEvent.click(await screen.findByRole("checkbox", { name: "Select Subject 2" }));
    expect(await screen.findByRole("button", { name: "Archive selected messages" })).toBeTruthy();
    expect(bridge.argsOf("mailbox_archive_name")).toHaveLength(2);
  });
});
