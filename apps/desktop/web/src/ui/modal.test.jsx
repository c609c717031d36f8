// Modal dialogs on their own: stacking, a question asked inside a dialog,
// and focus coming back.
import { describe, expect, it } from "vitest";
import { fireEvent, render, screen } from "@testing-library/react";
import { useState } from "react";
import { DialogFrame } from "./parts.jsx";
import { modalOpen } from "./modal.js";

// A dialog that asks before it closes, the question answering Escape itself
// (as compose's "Discard this message?" does).
function Asking({ onClose }) {
  const [asking, setAsking] = useState(false);
  return (
    <DialogFrame label="Outer">
      <input aria-label="Text" />
      <button type="button" data-dialog-close onClick={() => setAsking(true)}>
        Close
      </button>
      {asking && (
        <div
          role="alertdialog"
          aria-modal="true"
          aria-label="Discard?"
          onKeyDown={(event) => {
            if (event.key !== "Escape") return;
            event.stopPropagation();
            setAsking(false);
          }}
        >
          <button type="button" onClick={onClose}>
            Discard
          </button>
          <button type="button" onClick={() => setAsking(false)}>
            Keep editing
          </button>
        </div>
      )}
    </DialogFrame>
  );
}

function Page() {
  const [outer, setOuter] = useState(false);
  const [upper, setUpper] = useState(false);
  return (
    <div>
      <button type="button" onClick={() => setOuter(true)}>
        Open
      </button>
      {outer && <Asking onClose={() => setOuter(false)} />}
      {upper && (
        <DialogFrame label="Upper" onEscape={() => setUpper(false)}>
          <button type="button">Inside upper</button>
        </DialogFrame>
      )}
      <button type="button" onClick={() => setUpper(true)} data-testid="upper">
        Upper
      </button>
    </div>
  );
}

const key = (name, extra = {}) => fireEvent.keyDown(document.activeElement, { key: name, ...extra });

describe("modal dialogs", () => {
  it("Escape goes to the close control, a question inside answers it, Tab stays in the question", () => {
    render(<Page />);
    const opener = screen.getByRole("button", { name: "Open" });
    opener.focus();
    fireEvent.click(opener);
    expect(document.activeElement).toBe(screen.getByRole("textbox", { name: "Text" }));
    expect(modalOpen()).toBe(true);
    // Escape does what Close does: here it asks.
    key("Escape");
    const question = screen.getByRole("alertdialog", { name: "Discard?" });
    // Tab goes round inside the question only.
    screen.getByRole("button", { name: "Keep editing" }).focus();
    key("Tab");
    expect(document.activeElement).toBe(screen.getByRole("button", { name: "Discard" }));
    key("Tab", { shiftKey: true });
    expect(document.activeElement).toBe(screen.getByRole("button", { name: "Keep editing" }));
    // Escape in the question answers it and leaves the dialog open.
    key("Escape");
    expect(screen.queryByRole("alertdialog")).toBeNull();
    expect(question.isConnected).toBe(false);
    expect(screen.getByRole("dialog", { name: "Outer" })).toBeTruthy();
    // Asked again, Discard closes; the focus comes back to the opener.
    key("Escape");
    fireEvent.click(screen.getByRole("button", { name: "Discard" }));
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(modalOpen()).toBe(false);
    expect(document.activeElement).toBe(opener);
  });

  it("Escape closes only the topmost of two dialogs", () => {
    render(<Page />);
    fireEvent.click(screen.getByRole("button", { name: "Open" }));
    // The upper dialog opens over the first (as after an unlock), its opener
    // being inert by then; it is reached here directly.
    fireEvent.click(screen.getByTestId("upper"));
    const upper = screen.getByRole("dialog", { name: "Upper" });
    expect(upper.contains(document.activeElement)).toBe(true);
    expect(screen.getByRole("dialog", { name: "Outer", hidden: true }).closest("[inert]")).not.toBeNull();
    key("Escape");
    expect(screen.queryByRole("dialog", { name: "Upper" })).toBeNull();
    const outer = screen.getByRole("dialog", { name: "Outer" });
    expect(outer.closest("[inert]")).toBeNull();
    expect(outer.contains(document.activeElement)).toBe(true);
    expect(screen.queryByRole("alertdialog")).toBeNull();
  });
});
