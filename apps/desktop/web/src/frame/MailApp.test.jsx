import { describe, expect, it, vi } from "vitest";
import { fireEvent, render, screen, within } from "@testing-library/react";
import MailApp from "./MailApp.jsx";
import { ACCOUNT, SETTINGS, installFakeBridge, mailError } from "../test/fakeBridge.js";

const OTHER = { ...ACCOUNT, id: "8f1d2c3b-0000-4000-8000-000000000002", email_address: "bob@example.net" };

describe("start-up", () => {
  it("shows only the lock screen when the lock is closed, asking nothing else", async () => {
    const bridge = installFakeBridge({ applock_status: { armed: true, unlocked: false }, accounts_list: [ACCOUNT] });
    render(<MailApp />);
    expect(await screen.findByRole("heading", { name: "Quillpost is locked" })).toBeTruthy();
    expect(bridge.names()).toEqual(["applock_status"]);
  });

  it.each([
    ["no account", [], "Add a mail account"],
    ["one account", [ACCOUNT], "Larkspine Mail"],
  ])("with %s", async (_, accounts, heading) => {
    installFakeBridge({ applock_status: { armed: false, unlocked: false }, accounts_list: accounts });
    render(<MailApp />);
    expect(await screen.findByRole("heading", { name: heading })).toBeTruthy();
  });

  it("logs a failure and shows the add-account form", async () => {
    const logged = vi.spyOn(console, "error").mockImplementation(() => {});
    const refusal = mailError("StorageFailure", "Local storage could not be read or written.");
    installFakeBridge({ applock_status: { armed: false, unlocked: false }, accounts_list: () => Promise.reject(refusal) });
    render(<MailApp />);
    expect(await screen.findByRole("heading", { name: "Add a mail account" })).toBeTruthy();
    expect(logged).toHaveBeenCalledWith("failed to start", refusal);
    expect(screen.queryByTitle("Close")).toBeNull();
  });
});

describe("ready", () => {
  it("loads the first account's folders and survives commands that do not exist yet", async () => {
    const bridge = installFakeBridge({
      applock_status: { armed: false, unlocked: false },
      accounts_list: [ACCOUNT, OTHER],
      provider_preset: null,
    });
    render(<MailApp />);
    const choice = await screen.findByRole("combobox", { name: "Account" });
    expect(within(choice).getAllByRole("option").map((option) => option.textContent)).toEqual([
      "ada@example.org",
      "bob@example.net",
    ]);
    await vi.waitFor(() => expect(bridge.argsOf("mailboxes_list")).toEqual([{ accountId: ACCOUNT.id }]));
    fireEvent.change(choice, { target: { value: OTHER.id } });
    await vi.waitFor(() => expect(bridge.argsOf("mailboxes_list")).toHaveLength(2));
    expect(bridge.argsOf("mailboxes_list")[1]).toEqual({ accountId: OTHER.id });
    expect(bridge.argsOf("provider_preset")).toEqual([{ address: "ada@example.org" }, { address: "bob@example.net" }]);
    for (const name of ["Refresh", "Accounts", "Settings", "Keys", "Compose"]) {
      expect(screen.getByRole("button", { name })).toBeTruthy();
    }
  });

  it("shows the drift notice when the preset moved the account's server", async () => {
    installFakeBridge({
      applock_status: { armed: false, unlocked: false },
      accounts_list: [ACCOUNT],
      provider_preset: { has_mailbox: true, imap_host: "mail.example.org" },
    });
    render(<MailApp />);
    expect((await screen.findByRole("status")).textContent).toBe(
      "ada@example.org is still set to imap.example.org, but this domain's mail now lives at mail.example.org. " +
        "Remove the account and add it again with the current server settings.",
    );
  });

  it("locks from the settings and opens again with the PIN", async () => {
    let unlocked = true;
    const bridge = installFakeBridge({
      applock_status: () => ({ armed: true, unlocked }),
      accounts_list: [ACCOUNT],
      provider_preset: null,
      settings_get: SETTINGS,
      applock_lock: () => {
        unlocked = false;
        return null;
      },
      applock_unlock: () => {
        unlocked = true;
        return null;
      },
    });
    render(<MailApp />);
    fireEvent.click(await screen.findByRole("button", { name: "Settings" }));
    fireEvent.click(await screen.findByRole("button", { name: "Lock now" }));
    fireEvent.change(await screen.findByPlaceholderText("PIN"), { target: { value: "135790" } });
    fireEvent.click(screen.getByRole("button", { name: "Unlock" }));
    expect(await screen.findByRole("button", { name: "Compose" })).toBeTruthy();
    expect(screen.queryByRole("dialog", { name: "Settings" })).toBeNull();
    expect(bridge.argsOf("applock_unlock")).toEqual([{ secret: "135790", factor: "pin" }]);
  });
});

describe("compose across the lock", () => {
  it("brings the compose dialog back after an unlock with what was typed", async () => {
    let unlocked = true;
    const bridge = installFakeBridge({
      applock_status: () => ({ armed: true, unlocked }),
      accounts_list: [ACCOUNT],
      provider_preset: null,
      mailbox_archive_name: null,
      settings_get: SETTINGS,
      applock_lock: () => {
        unlocked = false;
        return null;
      },
      applock_unlock: () => {
        unlocked = true;
        return null;
      },
    });
    render(<MailApp />);
    fireEvent.click(await screen.findByRole("button", { name: "Compose" }));
    const dialog = screen.getByRole("dialog", { name: "New message" });
    fireEvent.change(within(dialog).getByLabelText("To (comma-separated)"), { target: { value: "bob@example.net" } });
    fireEvent.change(within(dialog).getByRole("textbox", { name: "Message" }), { target: { value: "Half a thought" } });
    fireEvent.click(screen.getByRole("button", { name: "Settings" }));
    fireEvent.click(await screen.findByRole("button", { name: "Lock now" }));
    expect(await screen.findByPlaceholderText("PIN")).toBeTruthy();
    expect(screen.queryByRole("dialog", { name: "New message" })).toBeNull();
    fireEvent.change(screen.getByPlaceholderText("PIN"), { target: { value: "135790" } });
    fireEvent.click(screen.getByRole("button", { name: "Unlock" }));
    const back = await screen.findByRole("dialog", { name: "New message" });
    expect(within(back).getByRole("textbox", { name: "Message" }).value).toBe("Half a thought");
    expect(within(back).getByLabelText("To (comma-separated)").value).toBe("bob@example.net");
    fireEvent.click(within(back).getByRole("button", { name: "Close" }));
    fireEvent.click(screen.getByRole("button", { name: "Compose" }));
    expect(within(screen.getByRole("dialog", { name: "New message" })).getByRole("textbox", { name: "Message" }).value).toBe("");
    expect(bridge.names().filter((name) => name.startsWith("message_"))).toEqual([]);
  });
});
