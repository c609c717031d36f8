import { describe, expect, it, vi } from "vitest";
import { fireEvent, render, screen } from "@testing-library/react";
import MessageBody, { textBlocks } from "./MessageBody.jsx";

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

describe("a text body", () => {
  it.each([
    ["an empty text", ""],
    ["one line without a break", "x".repeat(20000)],
    ["short lines", "a\n\nb\n".repeat(5000)],
    ["a break at the very end", `${"y".repeat(8191)}\n`],
  ])("is cut after line breaks into blocks that give the text back: %s", (_, text) => {
    const blocks = textBlocks(text);
    expect(blocks.join("")).toBe(text);
    for (const block of blocks.slice(0, -1)) expect(block.endsWith("\n")).toBe(true);
  });

  it("shows a long text in full, line breaks and links included, and its last link opens", async () => {
    const lines = Array.from({ length: 2500 }, (_, n) => `Line ${n}: see https://example.org/m/${n} today.`);
    const text = `${lines.join("\n")}\n\nLast line, see https://example.org/the-end.\n`;
    const onLink = vi.fn();
    render(<MessageBody message={{ sanitized_html: null, text }} onLink={onLink} />);
    const shown = screen.getByTestId("message-text");
    expect(text.startsWith(shown.textContent)).toBe(true);
    await vi.waitFor(() => expect(shown.textContent).toBe(text), { timeout: 50000 });
    expect(shown.querySelectorAll("a[href]").length).toBe(lines.length + 1);
    const last = [...shown.querySelectorAll("a[href]")].at(-1);
    expect(last.getAttribute("href")).toBe("https://example.org/the-end");
    fireEvent.click(last);
    expect(onLink).toHaveBeenCalledWith("https://example.org/the-end");
  }, 60000);

  it("shows the empty-message text for an empty body", () => {
    render(<MessageBody message={{ sanitized_html: null, text: "" }} onLink={() => {}} />);
    expect(screen.getByTestId("message-text").textContent).toBe("(empty message)");
  });
});
