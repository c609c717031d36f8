import { describe, expect, it } from "vitest";
import { linkifyText, safeLinkHref, trimLinkTail } from "./links.js";

describe("safeLinkHref", () => {
  it.each([
    ["https://example.org/a?b=c#d", "https://example.org/a?b=c#d"],
    ["http://example.org", "http://example.org/"],
    ["HTTPS://Example.ORG/Path", "https://example.org/Path"],
    ["mailto:ada@example.org?subject=hi", "mailto:ada@example.org?subject=hi"],
    ["tel:+44-20-7946-0000", "tel:+44-20-7946-0000"],
    [" \u0001https://example.org", "https://example.org/"],
  ])("lets %j through as %j", (text, href) => {
    expect(safeLinkHref(text)).toBe(href);
  });

  it.each([
    "javascript:alert(1)",
    "JaVaScRiPt:alert(1)",
    "\u0000\u001fjavascript:alert(1)",
    " \tjavascript:alert(1)",
    "java\nscript:alert(1)",
    "java\tscript:alert(1)",
    "javascript&colon;alert(1)",
    "&#106;avascript:alert(1)",
    "vbscript:msgbox(1)",
    "VBScript:msgbox(1)",
    "data:text/html;base64,PHNjcmlwdD5hbGVydCgxKTwvc2NyaXB0Pg==",
    "DATA:text/html,<b>x</b>",
    "file:///etc/passwd",
    "FILE:///home/ada/.ssh/id_ed25519",
    "blob:https://example.org/0b1f",
    "ftp://example.org/file",
    "about:blank",
    "/relative/path",
    "//example.org/no-scheme",
    "example.org",
    "",
    "https://",
    null,
  ])("blocks %j", (text) => {
    expect(safeLinkHref(text)).toBeNull();
  });
});

describe("trimLinkTail", () => {
  it.each([
    ["https://example.org/a).", "https://example.org/a"],
    ["https://en.example.org/wiki/Foo_(bar)", "https://en.example.org/wiki/Foo_(bar)"],
    ["https://en.example.org/wiki/Foo_(bar)).", "https://en.example.org/wiki/Foo_(bar)"],
    ["https://example.org/?q=1,;:!?", "https://example.org/?q=1"],
    ["https://example.org/x]}", "https://example.org/x"],
    ["https://example.org/(a)b)", "https://example.org/(a)b"],
    ["https://example.org/", "https://example.org/"],
    ["...", ""],
  ])("%j → %j", (text, cut) => {
    expect(trimLinkTail(text)).toBe(cut);
  });
});

describe("linkifyText", () => {
  it.each([
    ["no links here", [{ text: "no links here" }]],
    ["", [{ text: "" }]],
    [
      "see (https://example.org/a).",
      [{ text: "see (" }, { text: "https://example.org/a", href: "https://example.org/a" }, { text: ")." }],
    ],
    [
      "Wiki https://en.example.org/wiki/Foo_(bar) ok",
      [
        { text: "Wiki " },
        { text: "https://en.example.org/wiki/Foo_(bar)", href: "https://en.example.org/wiki/Foo_(bar)" },
        { text: " ok" },
      ],
    ],
    [
      "MAILTO:Ada@Example.org, tel:123",
      [
        { text: "MAILTO:Ada@Example.org", href: "mailto:Ada@Example.org" },
        { text: ", " },
        { text: "tel:123", href: "tel:123" },
      ],
    ],
    [
      "<https://example.org/x>",
      [{ text: "<" }, { text: "https://example.org/x", href: "https://example.org/x" }, { text: ">" }],
    ],
    [
      "quoted \"https://example.org/q\" and 'https://example.org/s'",
      [
        { text: 'quoted "' },
        { text: "https://example.org/q", href: "https://example.org/q" },
        { text: "\" and '" },
        { text: "https://example.org/s", href: "https://example.org/s" },
        { text: "'" },
      ],
    ],
    [
      "Straße https://bücher.example/ä",
      [{ text: "Straße " }, { text: "https://bücher.example/ä", href: "https://xn--bcher-kva.example/%C3%A4" }],
    ],
    ["javascript:alert(1) file:///etc/passwd", [{ text: "javascript:alert(1) file:///etc/passwd" }]],
    ["xhttps://example.org is not a link start", [{ text: "xhttps://example.org is not a link start" }]],
    ["only punctuation https://. left", [{ text: "only punctuation https://. left" }]],
  ])("%j", (text, runs) => {
    expect(linkifyText(text)).toEqual(runs);
  });
});
