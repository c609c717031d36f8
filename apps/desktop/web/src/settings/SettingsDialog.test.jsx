import { describe, expect, it, vi } from "vitest";
import { fireEvent, render, screen } from "@testing-library/react";
import SettingsDialog from "./SettingsDialog.jsx";
import { SETTINGS, installFakeBridge } from "../test/fakeBridge.js";

const CODE = "ABCDEFGHJKMNPQRSTVWX";
const type = (placeholder, value) => fireEvent.change(screen.getByPlaceholderText(placeholder), { target: { value } });

async function openDialog(handlers, armed = false) {
  const bridge = installFakeBridge({ settings_get: SETTINGS, applock_status: { armed, unlocked: armed }, ...handlers });
  const onLockChanged = vi.fn();
  render(<SettingsDialog onClose={vi.fn()} onLockChanged={onLockChanged} />);
  await screen.findByRole("heading", { name: "App lock" });
  return { bridge, onLockChanged };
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
