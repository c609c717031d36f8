import { describe, expect, it, vi } from "vitest";
import { fireEvent, render, screen } from "@testing-library/react";
import SettingsDialog from "./SettingsDialog.jsx";
import { SETTINGS, deferred, installFakeBridge, mailError } from "../test/fakeBridge.js";

const CODE = "ABCDEFGHJKMNPQRSTVWX";
const type = (placeholder, value) => fireEvent.change(screen.getByPlaceholderText(placeholder), { target: { value } });

async function openDialog(handlers, armed = false) {
  const bridge = installFakeBridge({ settings_get: SETTINGS, applock_status: { armed, unlocked: armed }, ...handlers });
  const onLockChanged = vi.fn();
  const onClose = vi.fn();
  render(<SettingsDialog onClose={onClose} onLockChanged={onLockChanged} />);
  await screen.findByRole("heading", { name: "App lock" });
  return { bridge, onLockChanged, onClose };
}

describe("app-lock section", () => {
  it.each([
    ["12345", "12345", "Use at least 6 characters."],
    ["123456", "654321", "The two entries do not match."],
  ])("refuses %j / %j before sending anything", async (pin, repeated, text) => {
    const { bridge } = await openDialog({ applock_arm: CODE });
    fireEvent.click(screen.getByRole("button", { name: "Turn the app lock on" }));
    type("New PIN (at least 6 characters)", pin);
    type("Repeat it", repeated);
    fireEvent.click(screen.getByRole("button", { name: "Set PIN" }));
    expect((await screen.findByRole("alert")).textContent).toBe(text);
    expect(bridge.names()).not.toContain("applock_arm");
  });

  it("arms, shows the recovery code in groups and forgets it after Done", async () => {
    const { bridge, onLockChanged } = await openDialog({ applock_arm: CODE });
    fireEvent.click(screen.getByRole("button", { name: "Turn the app lock on" }));
    type("New PIN (at least 6 characters)", "135790");
    type("Repeat it", "135790");
    fireEvent.click(screen.getByRole("button", { name: "Set PIN" }));
    expect((await screen.findByTestId("recovery-code")).textContent).toBe("ABCDE-FGHJK-MNPQR-STVWX");
    expect(bridge.argsOf("applock_arm")).toEqual([{ pin: "135790" }]);
    expect(onLockChanged).toHaveBeenCalled();
    const done = screen.getByRole("button", { name: "Done" });
    expect(done.disabled).toBe(true);
    fireEvent.click(screen.getByRole("checkbox", { name: "I have saved it" }));
    fireEvent.click(done);
    expect(screen.queryByTestId("recovery-code")).toBeNull();
    expect(screen.getByRole("button", { name: "Lock now" })).toBeTruthy();
  });

  // The lock is armed once the arm answers; its code is shown only in this dialog.
  it.each([
    ["shows the recovery code", (answer) => answer.resolve(CODE), true],
    ["shows the failure", (answer) => answer.reject(mailError("VaultLocked", "The keychain did not answer.")), false],
  ])("keeps the dialog and its form while setting up, then %s and closes again", async (_, settle, armed) => {
    const answer = deferred();
    const { bridge, onClose } = await openDialog({ applock_arm: () => answer.promise });
    fireEvent.click(screen.getByRole("button", { name: "Turn the app lock on" }));
    type("New PIN (at least 6 characters)", "135790");
    type("Repeat it", "135790");
    fireEvent.click(screen.getByRole("button", { name: "Set PIN" }));
    expect(await screen.findByRole("button", { name: "Setting up…" })).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Close" }));
    fireEvent.keyDown(document, { key: "Escape" });
    expect(onClose).not.toHaveBeenCalled();
    // Cancel would bring back "Turn the app lock on" for a second PIN the
    // first arm then outlives.
    fireEvent.click(screen.getByRole("button", { name: "Cancel" }));
    expect(screen.queryByRole("button", { name: "Turn the app lock on" })).toBeNull();
    fireEvent.submit(screen.getByPlaceholderText("Repeat it").closest("form"));
    expect(screen.getByRole("button", { name: "Setting up…" })).toBeTruthy();
    expect(bridge.argsOf("applock_arm")).toEqual([{ pin: "135790" }]);
    settle(answer);
    if (armed) expect((await screen.findByTestId("recovery-code")).textContent).toBe("ABCDE-FGHJK-MNPQR-STVWX");
    else expect((await screen.findByRole("alert")).textContent).toBe("The keychain did not answer.");
    fireEvent.click(screen.getByRole("button", { name: "Close" }));
    expect(onClose).toHaveBeenCalledTimes(1);
  });

  it("shows the stored recovery code ready to dismiss", async () => {
    await openDialog({ applock_recovery_code: CODE }, true);
    fireEvent.click(screen.getByRole("button", { name: "Show recovery code" }));
    await screen.findByTestId("recovery-code");
    expect(screen.getByRole("button", { name: "Done" }).disabled).toBe(false);
  });

  it("sends all six settings when the idle time-out changes and shows what was stored", async () => {
    const { bridge } = await openDialog({ settings_set: ({ settings }) => ({ ...settings, auto_lock_after_secs: 60 }) }, true);
    const choice = screen.getByRole("combobox", { name: "Lock automatically when idle" });
    expect(choice.value).toBe("900");
    fireEvent.change(choice, { target: { value: "0" } });
    await vi.waitFor(() => expect(choice.value).toBe("60"));
    expect(bridge.argsOf("settings_set")).toEqual([{ settings: { ...SETTINGS, auto_lock_after_secs: 0 } }]);
  });

  it("disarms and then shows the arming form directly once it was opened", async () => {
    const { onLockChanged } = await openDialog({ applock_arm: CODE, applock_disarm: null });
    fireEvent.click(screen.getByRole("button", { name: "Turn the app lock on" }));
    type("New PIN (at least 6 characters)", "135790");
    type("Repeat it", "135790");
    fireEvent.click(screen.getByRole("button", { name: "Set PIN" }));
    fireEvent.click(await screen.findByRole("button", { name: "Turn the app lock off" }));
    expect(await screen.findByPlaceholderText("New PIN (at least 6 characters)")).toBeTruthy();
    expect(screen.getByText(/^Off\./)).toBeTruthy();
    expect(onLockChanged).toHaveBeenCalledTimes(2);
  });
});

describe("notification and sync settings", () => {
  const echo = { settings_set: ({ settings }) => settings };

  it.each([
    ["Tell me when new mail arrives", "new_mail_notifications", false],
    ["Name the account in notifications", "show_account_in_notifications", true],
    ["Check for mail in the background", "background_sync_enabled", true],
  ])("ticking %j sends all six settings with %s changed", async (label, key, value) => {
    const { bridge } = await openDialog(echo);
    fireEvent.click(screen.getByRole("checkbox", { name: new RegExp(label) }));
    await vi.waitFor(() => expect(bridge.argsOf("settings_set")).toEqual([{ settings: { ...SETTINGS, [key]: value } }]));
  });

  it("shows the interval only while background sync is on and keeps it when switched off", async () => {
    const stored = { ...SETTINGS, background_sync_enabled: true, sync_interval_secs: 900 };
    const { bridge } = await openDialog({ ...echo, settings_get: stored });
    const interval = screen.getByRole("combobox", { name: "How often" });
    expect(interval.value).toBe("900");
    fireEvent.change(interval, { target: { value: "60" } });
    await vi.waitFor(() => expect(bridge.argsOf("settings_set")).toHaveLength(1));
    fireEvent.click(screen.getByRole("checkbox", { name: /Check for mail in the background/ }));
    await vi.waitFor(() => expect(screen.queryByRole("combobox", { name: "How often" })).toBeNull());
    expect(bridge.argsOf("settings_set")[1]).toEqual({
      settings: { ...stored, sync_interval_secs: 60, background_sync_enabled: false },
    });
  });

  it("shows no choice for a stored count that is not listed, and sends a picked one as a number", async () => {
    const { bridge } = await openDialog({ ...echo, settings_get: { ...SETTINGS, message_fetch_limit: 75 } });
    const count = screen.getByRole("combobox", { name: "Messages to load" });
    expect(count.value).toBe("");
    fireEvent.change(count, { target: { value: "200" } });
    await vi.waitFor(() => expect(bridge.argsOf("settings_set")).toHaveLength(1));
    expect(bridge.argsOf("settings_set")[0].settings.message_fetch_limit).toBe(200);
  });

  it("keeps the chosen value on screen when the change is refused", async () => {
    await openDialog({ settings_set: () => Promise.reject(mailError("ConfigWriteFailed", "Could not save.")) });
    const box = screen.getByRole("checkbox", { name: /Tell me when new mail arrives/ });
    fireEvent.click(box);
    expect((await screen.findByRole("alert")).textContent).toBe("Could not save.");
    expect(box.checked).toBe(false);
  });
});
