import { describe, expect, it, vi } from "vitest";
import { fireEvent, render, screen } from "@testing-library/react";
import LockScreen from "./LockScreen.jsx";
import { installFakeBridge, mailError } from "../test/fakeBridge.js";

const type = (element, value) => fireEvent.change(element, { target: { value } });

describe("lock screen", () => {
  it.each([
    ["pin", "135790", "135790"],
    ["recovery", " abcde-fghjk ", " abcde-fghjk "],
  ])("unlocks by %s with the secret exactly as typed", async (factor, typed, sent) => {
    const bridge = installFakeBridge({ applock_unlock: null });
    const onUnlocked = vi.fn();
    render(<LockScreen onUnlocked={onUnlocked} />);
    if (factor === "recovery") fireEvent.click(screen.getByRole("button", { name: "Use recovery code" }));
    expect(
      screen.getByText(
        factor === "pin"
          ? "Enter your PIN to unlock your mailbox and your key."
          : "Enter the recovery code you saved when you turned the lock on.",
      ),
    ).toBeTruthy();
    type(screen.getByPlaceholderText(factor === "pin" ? "PIN" : "Recovery code"), typed);
    fireEvent.click(screen.getByRole("button", { name: "Unlock" }));
    await vi.waitFor(() => expect(onUnlocked).toHaveBeenCalled());
    expect(bridge.argsOf("applock_unlock")).toEqual([{ secret: sent, factor }]);
  });

  it("clears the input and shows the refusal; typing clears it again", async () => {
    installFakeBridge({
      applock_unlock: () => Promise.reject(mailError("VaultPassphraseInvalid", "That did not open the lock.")),
    });
    const onUnlocked = vi.fn();
    render(<LockScreen onUnlocked={onUnlocked} />);
    const input = screen.getByPlaceholderText("PIN");
    expect(screen.getByRole("button", { name: "Unlock" }).disabled).toBe(true);
    type(input, "000000");
    fireEvent.click(screen.getByRole("button", { name: "Unlock" }));
    expect((await screen.findByRole("alert")).textContent).toBe("That did not open the lock.");
    expect(input.value).toBe("");
    type(input, "1");
    expect(screen.queryByRole("alert")).toBeNull();
    expect(onUnlocked).not.toHaveBeenCalled();
  });

  it("erases only after ERASE and shows a failure under the form", async () => {
    const bridge = installFakeBridge({ applock_reset: () => Promise.reject(mailError("StorageFailure", "Disk full.")) });
    render(<LockScreen onUnlocked={vi.fn()} />);
    fireEvent.click(screen.getByRole("button", { name: "I have lost both" }));
    expect(screen.getByRole("heading", { name: "Start again without your key?" })).toBeTruthy();
    const erase = screen.getByRole("button", { name: "Erase key and start again" });
    const confirm = screen.getByPlaceholderText("Type ERASE to confirm");
    type(confirm, " erase ");
    expect(erase.disabled).toBe(false);
    type(confirm, "erased");
    expect(erase.disabled).toBe(true);
    type(confirm, "ERASE");
    fireEvent.click(erase);
    expect((await screen.findByRole("alert")).textContent).toBe("Disk full.");
    expect(screen.getByRole("heading", { name: "Quillpost is locked" })).toBeTruthy();
    expect(bridge.names()).toEqual(["applock_reset"]);
  });
});
