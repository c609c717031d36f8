import { describe, expect, it, vi } from "vitest";
import { render, screen } from "@testing-library/react";
import MessageBody from "./MessageBody.jsx";

const html = (text) => ({ sanitized_html: `<p>${text} https://example.org/${text}</p>`, text: null });

describe("MessageBody", () => {
  it("leaves the frame empty until the rest has painted, and never shows one message's document for another", async () => {
    const view = render(<MessageBody message={html("first")} onLink={() => {}} />);
    const frame = screen.getByTitle("message body");
    expect(frame.getAttribute("srcdoc")).toBe("");
    await vi.waitFor(() => expect(frame.getAttribute("srcdoc")).toContain('href="https://example.org/first"'));

    view.rerender(<MessageBody message={html("second")} onLink={() => {}} />);
    expect(screen.getByTitle("message body").getAttribute("srcdoc")).toBe("");
    await vi.waitFor(() =>
      expect(screen.getByTitle("message body").getAttribute("srcdoc")).toContain('href="https://example.org/second"'),
    );
    expect(screen.getByTitle("message body").getAttribute("srcdoc")).not.toContain("first");
  });
});
