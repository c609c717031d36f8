// The window by keyboard inside MailApp, against a fake bridge: the message
// list as a list box, the shortcuts, and the dialogs as modal dialogs.
import { describe, expect, it, vi } from "vitest";
import { fireEvent, render, screen, within } from "@testing-library/react";
import MailApp from "../frame/MailApp.jsx";
import { ACCOUNT, SETTINGS, installFakeBridge, mailError, summary } from "../test/fakeBridge.js";
import { movedIndex } from "./MessageList.jsx";

const message = (uid) => ({
  ...summary(uid),
  to: ["alice@example.org"],
  cc: [],
  html: null,
  text: `Body ${uid}`,
  attachments: [],
  protection: { encrypted: false, signature: "None" },
});

function start(handlers = {}) {
  const bridge = installFakeBridge({
    applock_status: { armed: false, unlocked: false },
    accounts_list: [ACCOUNT],
    provider_preset: null,
    mailboxes_list: [{ name: "INBOX", special_use: "Inbox" }],
    messages_list: [summary(30), summary(20), summary(10)],
    message_get: ({ uid }) => message(uid),
    mailbox_archive_name: null,
    settings_get: SETTINGS,
    ...handlers,
  });
  render(<MailApp />);
  return bridge;
}

const listBox = () => screen.getByRole("grid", { name: "Message list" });
const current = () => listBox().getAttribute("aria-activedescendant");
const rowId = (uid) => document.querySelector(`li[data-uid="${uid}"]`).id;
const key = (target, name, extra = {}) => fireEvent.keyDown(target, { key: name, ...extra });
const uids = () => [...document.querySelectorAll("li[data-uid]")].map((row) => Number(row.dataset.uid));

describe("message list by keyboard", () => {
  it.each([
    ["ArrowDown", 0, 3, 1],
    ["j", 1, 3, 2],
    ["ArrowDown", 2, 3, 2],
    ["ArrowUp", 2, 3, 1],
    ["k", 0, 3, 0],
    ["Home", 2, 3, 0],
    ["End", 0, 3, 2],
    ["x", 1, 3, null],
  ])("%s from row %i of %i goes to %s", (name, at, count, expected) => {
    expect(movedIndex(name, at, count)).toBe(expected);
  });

  it("is one tab stop whose current item moves with Up/Down and j/k and opens with Enter", async () => {
    const bridge = start();
    await screen.findByText("Sender 30");
    const list = listBox();
    expect(list.tabIndex).toBe(0);
    // Nothing inside the list is a tab stop of its own.
    for (const control of list.querySelectorAll("button, input")) expect(control.tabIndex).toBe(-1);
    expect(within(list).getAllByRole("row")).toHaveLength(3);
    list.focus();
    expect(current()).toBe(rowId(30));
    key(list, "ArrowDown");
    expect(current()).toBe(rowId(20));
    key(list, "j");
    key(list, "j");
    expect(current()).toBe(rowId(10));
    key(list, "k");
    expect(current()).toBe(rowId(20));
    // Moving the highlight opens nothing; Enter opens the current item.
    expect(bridge.argsOf("message_get")).toHaveLength(0);
    key(list, "Enter");
    await vi.waitFor(() => expect(bridge.argsOf("message_get").map((args) => args.uid)).toEqual([20]));
    expect(document.getElementById(rowId(20)).getAttribute("aria-selected")).toBe("true");
    expect(document.getElementById(rowId(30)).getAttribute("aria-selected")).toBe("false");
    // Space ticks the current item for the bulk bar.
    key(list, " ");
    expect(screen.getByRole("checkbox", { name: "Select Subject 20" }).checked).toBe(true);
    expect(document.activeElement).toBe(list);
  });

  it("deletes the current message with Delete and keeps the focus in the list", async () => {
    const bridge = start({ message_delete: true });
    await screen.findByText("Sender 30");
    const list = listBox();
    list.focus();
    // The open message is the current item; Delete deletes it and closes it.
    key(list, "ArrowDown");
    key(list, "Enter");
    await screen.findByText("Body 20");
    key(list, "Delete");
    await vi.waitFor(() => expect(uids()).toEqual([30, 10]));
    expect(bridge.argsOf("message_delete")).toEqual([
      { accountId: ACCOUNT.id, mailbox: "INBOX", uid: 20, expectedUidValidity: 41 },
    ]);
    expect(screen.getByRole("status").textContent).toBe("1 message moved to Trash.");
    expect(screen.getByRole("main", { name: "Reader" }).textContent).toBe("Select a message to read it.");
    // The highlight takes the next row; the focus stays in the list.
    expect(document.activeElement).toBe(listBox());
    expect(current()).toBe(rowId(10));
    // A highlighted message that is not open is deleted the same way.
    key(listBox(), "Delete");
    await vi.waitFor(() => expect(uids()).toEqual([30]));
    expect(bridge.argsOf("message_delete").map((args) => args.uid)).toEqual([20, 10]);
    expect(current()).toBe(rowId(30));
    expect(document.activeElement).toBe(listBox());
  });

  it("shows a failed delete and keeps the row", async () => {
    start({
      message_delete: () => {
        throw mailError("ImapUnavailable", "The mail server could not be reached.");
      },
    });
    await screen.findByText("Sender 30");
    key(listBox(), "Delete");
    expect((await screen.findByRole("alert")).textContent).toBe("The mail server could not be reached.");
    expect(uids()).toEqual([30, 20, 10]);
  });
});

describe("dialogs by keyboard", () => {
  it.each([
    ["Settings", "Settings"],
    ["Keys", "PGP keys"],
    ["Accounts", "Mail accounts"],
  ])("%s is modal: focus moves in, Tab stays inside, Escape closes, focus returns", async (button, name) => {
    start({ applock_status: { armed: false, unlocked: false } });
    await screen.findByText("Sender 30");
    const opener = screen.getByRole("button", { name: button });
    opener.focus();
    fireEvent.click(opener);
    // The settings dialog shows a loading state first.
    await vi.waitFor(() => expect(screen.queryByText("Loading settings…")).toBeNull());
    const dialog = await screen.findByRole("dialog", { name });
    expect(dialog.getAttribute("aria-modal")).toBe("true");
    expect(dialog.contains(document.activeElement)).toBe(true);
    // The rest of the window is inert while it is open.
    expect(screen.getByRole("main", { name: "Reader", hidden: true }).closest("[inert]")).not.toBeNull();
    // Tab from the last control goes round to the first, Shift+Tab back.
    const controls = [...dialog.querySelectorAll("button:not([disabled]), input:not([disabled]), select, textarea")];
    controls.at(-1).focus();
    key(document.activeElement, "Tab");
    expect(document.activeElement).toBe(controls[0]);
    key(document.activeElement, "Tab", { shiftKey: true });
    expect(document.activeElement).toBe(controls.at(-1));
    key(document.activeElement, "Escape");
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(document.querySelector("[inert]")).toBeNull();
    expect(document.activeElement).toBe(screen.getByRole("button", { name: button }));
  });

  it("the add-account form: Escape returns to the list, a second Escape closes", async () => {
    start();
    await screen.findByText("Sender 30");
    fireEvent.click(screen.getByRole("button", { name: "Accounts" }));
    const dialog = await screen.findByRole("dialog", { name: "Mail accounts" });
    fireEvent.click(within(dialog).getByRole("button", { name: "Add account" }));
    await within(dialog).findByText("Add a mail account");
    expect(document.activeElement.tagName).toBe("INPUT");
    key(document.activeElement, "Escape");
    expect(within(dialog).queryByText("Add a mail account")).toBeNull();
    expect(document.activeElement).toBe(within(dialog).getByRole("button", { name: "Add account" }));
    key(document.activeElement, "Escape");
    expect(screen.queryByRole("dialog")).toBeNull();
  });

  it("Ctrl+N opens compose with the focus in it; Escape closes it and the focus comes back", async () => {
    start();
    await screen.findByText("Sender 30");
    listBox().focus();
    key(listBox(), "n", { ctrlKey: true });
    const dialog = await screen.findByRole("dialog", { name: "New message" });
    expect(dialog.getAttribute("aria-modal")).toBe("true");
    expect(document.activeElement.tagName).toBe("INPUT");
    expect(dialog.contains(document.activeElement)).toBe(true);
    // Ctrl+N inside the open dialog opens nothing new.
    key(document.activeElement, "n", { ctrlKey: true });
    expect(screen.getAllByRole("dialog")).toHaveLength(1);
    key(document.activeElement, "Escape");
    await vi.waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
    expect(document.activeElement).toBe(listBox());
  });

  it("Ctrl+Enter in compose sends as the Send button does", async () => {
    const bridge = start({ message_send: { accepted: ["bob@example.net"], refused: [], stored_in_sent: true } });
    await screen.findByText("Sender 30");
    fireEvent.click(screen.getByRole("button", { name: "Compose" }));
    const dialog = await screen.findByRole("dialog", { name: "New message" });
    fireEvent.change(within(dialog).getByLabelText("To (comma-separated)"), { target: { value: "bob@example.net" } });
    fireEvent.change(within(dialog).getByRole("textbox", { name: "Message" }), { target: { value: "Hello" } });
    key(within(dialog).getByRole("textbox", { name: "Message" }), "Enter", { ctrlKey: true });
    await vi.waitFor(() => expect(bridge.argsOf("message_send")).toHaveLength(1));
    expect(bridge.argsOf("message_send")[0].compose.to).toContain("bob@example.net");
  });
});
