// The folder column, the message list and the bulk bar inside MailApp, against
// a fake bridge that records every command.
import { describe, expect, it, vi } from "vitest";
import { fireEvent, render, screen, within } from "@testing-library/react";
import MailApp from "../frame/MailApp.jsx";
import { ACCOUNT, installFakeBridge, mailError, summary } from "../test/fakeBridge.js";

const FOLDERS = [
  { name: "INBOX", special_use: "Inbox" },
  { name: "Sent", special_use: "Sent" },
  { name: "Junk", special_use: "Junk" },
  { name: "Archive", special_use: "Archive" },
  { name: "Projects", special_use: null },
];

const INBOX = [
  summary(30, { seen: false, answered: true, flagged: true, has_attachments: true }),
  summary(20, { subject: "", from: "" }),
  summary(10, { unreadable: true }),
];

function start(handlers = {}) {
  const bridge = installFakeBridge({
    applock_status: { armed: false, unlocked: false },
    accounts_list: [ACCOUNT],
    provider_preset: null,
    mailboxes_list: FOLDERS,
    mailbox_archive_name: "Archive",
    messages_list: ({ mailbox }) => (mailbox === "INBOX" ? INBOX : []),
    ...handlers,
  });
  render(<MailApp />);
  return bridge;
}

const rowOf = (uid) => document.querySelector(`li[data-uid="${uid}"]`);
const tick = (name) => fireEvent.click(screen.getByRole("checkbox", { name }));

describe("folder column and list", () => {
  it("labels the folders, marks the rows and opens a message", async () => {
    const bridge = start();
    await screen.findByText("Sender 30");
    const column = screen.getByRole("complementary", { name: "Folders" });
    expect(within(column).getAllByRole("button").map((button) => button.textContent)).toEqual([
      "Inbox",
      "Sentout",
      "Spam",
      "Archive",
      "Projects",
    ]);
    expect(bridge.argsOf("messages_list")).toEqual([{ accountId: ACCOUNT.id, mailbox: "INBOX", limit: 50 }]);

    const first = within(rowOf(30));
    expect(first.getByLabelText("Unread")).toBeTruthy();
    expect(first.getByRole("img", { name: "Starred" })).toBeTruthy();
    expect(first.getByRole("img", { name: "Has attachments" })).toBeTruthy();
    expect(first.getByText("Sender 30").className).toContain("font-semibold");
    const second = within(rowOf(20));
    expect(second.queryByLabelText("Unread")).toBeNull();
    expect(second.getByText("(unknown sender)")).toBeTruthy();
    expect(second.getByText("(no subject)")).toBeTruthy();
    expect(second.getByRole("checkbox", { name: "Select message" })).toBeTruthy();
    expect(within(rowOf(10)).getByText("(could not be read)")).toBeTruthy();

    fireEvent.click(rowOf(20).querySelector("button"));
    expect(rowOf(20).querySelector("button").getAttribute("aria-current")).toBe("true");

    tick("Select Subject 30");
    fireEvent.click(within(column).getByRole("button", { name: /Spam/ }));
    expect(await screen.findByText("No messages.")).toBeTruthy();
    expect(screen.getByRole("heading", { name: "Spam" })).toBeTruthy();
    expect(screen.queryByRole("toolbar")).toBeNull();
    expect(bridge.argsOf("messages_list").at(-1)).toEqual({ accountId: ACCOUNT.id, mailbox: "Junk", limit: 50 });
  });

  it("shows a failing folder list with Retry, and a failing listing in the message column", async () => {
    let folderAnswers = 0;
    start({
      mailboxes_list: () => {
        folderAnswers += 1;
        if (folderAnswers === 1) throw mailError("ImapUnavailable", "No route to the server.");
        return FOLDERS;
      },
      messages_list: () => {
        throw mailError("AuthenticationFailed", "The server refused the login.");
      },
    });
    const column = await screen.findByRole("complementary", { name: "Folders" });
    expect((await within(column).findByText("No route to the server.")).getAttribute("role")).toBe("alert");
    expect((await screen.findByText("The server refused the login.")).getAttribute("role")).toBe("alert");
    // Narrow windows show the same error and Retry in the message column.
    const messages = screen.getByRole("region", { name: "Messages" });
    expect(within(messages).getByText("No route to the server.")).toBeTruthy();
    expect(within(messages).getByRole("button", { name: "Retry folders" })).toBeTruthy();
    fireEvent.click(within(column).getByRole("button", { name: "Retry folders" }));
    expect(await within(column).findByRole("button", { name: /Spam/ })).toBeTruthy();
    expect(within(messages).queryByRole("button", { name: "Retry folders" })).toBeNull();
  });

  it("searches the trimmed text after typing pauses and lists again when cleared", async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    const bridge = start({ messages_search: ({ query }) => [summary(99, { subject: `Found ${query}` })] });
    await screen.findByText("Sender 30");
    const box = screen.getByRole("searchbox", { name: "Search mail" });
    for (const text of ["q", "qu", " quarterly "]) fireEvent.change(box, { target: { value: text } });
    await vi.advanceTimersByTimeAsync(300);
    expect(await screen.findByText("Found quarterly")).toBeTruthy();
    expect(bridge.argsOf("messages_search")).toEqual([
      { accountId: ACCOUNT.id, mailbox: "INBOX", query: "quarterly", limit: 50 },
    ]);
    fireEvent.click(screen.getByRole("button", { name: "Clear search" }));
    expect(await screen.findByText("Sender 30")).toBeTruthy();
    expect(bridge.argsOf("messages_list")).toHaveLength(2);
    vi.useRealTimers();
  });
});

describe("bulk bar", () => {
  it("marks read sending each row's own star and answered flags, then shows the count", async () => {
    const bridge = start({ messages_set_flags_bulk: ({ updates }) => updates.length });
    await screen.findByText("Sender 30");
    tick("Select Subject 30");
    tick("Select message");
    const bar = screen.getByRole("toolbar", { name: "Selected message actions" });
    expect(within(bar).getByText("2 selected")).toBeTruthy();
    fireEvent.click(within(bar).getByRole("button", { name: "Mark read" }));
    expect((await screen.findByRole("status")).textContent).toBe("2 messages updated.");
    expect(bridge.argsOf("messages_set_flags_bulk")).toEqual([
      {
        accountId: ACCOUNT.id,
        mailbox: "INBOX",
        updates: [
          { uid: 30, seen: true, flagged: true, answered: true },
          { uid: 20, seen: true, flagged: false, answered: false },
        ],
        expectedUidValidity: 41,
      },
    ]);
    expect(within(rowOf(30)).queryByLabelText("Unread")).toBeNull();
    expect(screen.queryByRole("toolbar")).toBeNull();
  });

  it("keeps the rows the delete reports as failed and says how many", async () => {
    const bridge = start({
      messages_delete_bulk: { changed: 2, recoverable: true, failed: [20] },
    });
    await screen.findByText("Sender 30");
    fireEvent.click(rowOf(30).querySelector("button"));
    tick("Select Subject 30");
    // The bar's tick box selects everything listed.
    fireEvent.click(screen.getByRole("checkbox", { name: "1 selected" }));
    fireEvent.click(screen.getByRole("button", { name: "Delete selected messages" }));
    expect((await screen.findByRole("status")).textContent).toBe(
      "2 messages moved to Trash. 1 could not be deleted.",
    );
    expect(bridge.argsOf("messages_delete_bulk")).toEqual([
      { accountId: ACCOUNT.id, mailbox: "INBOX", uids: [30, 20, 10], expectedUidValidity: 41 },
    ]);
    expect([...document.querySelectorAll("li[data-uid]")].map((row) => row.dataset.uid)).toEqual(["20"]);
    expect(screen.getByRole("main", { name: "Reader" }).textContent).toBe("Select a message to read it.");
  });

  it("leaves the rows and the selection after a failed delete", async () => {
    const bridge = start({
      messages_delete_bulk: () => {
        throw mailError("ImapUnavailable", "The mail server could not be reached.");
      },
    });
    await screen.findByText("Sender 30");
    tick("Select Subject 30");
    fireEvent.click(screen.getByRole("button", { name: "Delete selected messages" }));
    expect((await screen.findByRole("alert")).textContent).toBe("The mail server could not be reached.");
    expect(document.querySelectorAll("li[data-uid]")).toHaveLength(3);
    expect(screen.getByRole("checkbox", { name: "Select Subject 30" }).checked).toBe(true);
    expect(bridge.argsOf("messages_list")).toHaveLength(1);
  });

  it.each([
    ["Star selected messages", "messages_set_flags_bulk"],
    ["Archive selected messages", "messages_move_bulk"],
  ])("after a failed %s lists the folder again and keeps the error", async (button, command) => {
    const bridge = start({
      [command]: () => {
        throw mailError("ImapCommandFailed", "The server refused the change.");
      },
    });
    await screen.findByText("Sender 30");
    tick("Select Subject 30");
    fireEvent.click(screen.getByRole("button", { name: button }));
    await vi.waitFor(() => expect(bridge.argsOf("messages_list")).toHaveLength(2));
    expect((await screen.findByRole("alert")).textContent).toBe("The server refused the change.");
    expect(await screen.findByText("Sender 30")).toBeTruthy();
  });

  it("archives to the archive folder and offers no archive inside it", async () => {
    const bridge = start({
      messages_move_bulk: ({ uids }) => uids.length,
      messages_list: ({ mailbox }) => (mailbox === "INBOX" || mailbox === "Archive" ? INBOX : []),
    });
    await screen.findByText("Sender 30");
    tick("Select Subject 30");
    fireEvent.click(screen.getByRole("button", { name: "Archive selected messages" }));
    expect((await screen.findByRole("status")).textContent).toBe("1 message moved.");
    expect(bridge.argsOf("messages_move_bulk")).toEqual([
      { accountId: ACCOUNT.id, mailbox: "INBOX", uids: [30], toMailbox: "Archive", expectedUidValidity: 41 },
    ]);
    expect(rowOf(30)).toBeNull();

    fireEvent.click(screen.getByRole("button", { name: /^Archive$/ }));
    await screen.findByText("Sender 30");
    tick("Select Subject 30");
    expect(screen.queryByRole("button", { name: "Archive selected messages" })).toBeNull();
    expect(screen.getByRole("button", { name: "Delete selected messages" })).toBeTruthy();
  });
});
