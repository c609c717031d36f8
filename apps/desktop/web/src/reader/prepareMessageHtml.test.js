import { describe, expect, it } from "vitest";
import {
  FIRST_FRAME_BLOCKS,
  MESSAGE_LINK_CSS,
  prepareMessageHtml,
  prepareMessagePartsInSteps,
} from "./prepareMessageHtml.js";

function prepared(html) {
  const text = prepareMessageHtml(html);
  return { text, doc: new DOMParser().parseFromString(text, "text/html") };
}

const anchors = (doc) =>
  [...doc.querySelectorAll("a")].map((a) => ({
    text: a.textContent,
    href: a.getAttribute("href"),
    rel: a.getAttribute("rel"),
    target: a.getAttribute("target"),
    title: a.getAttribute("title"),
    blocked: a.hasAttribute("data-link-blocked"),
  }));

const link = (text, href) => ({
  text,
  href,
  rel: "noopener noreferrer nofollow",
  target: "_self",
  title: href,
  blocked: false,
});
const dead = (text) => ({ text, href: null, rel: null, target: null, title: null, blocked: true });

describe("prepareMessageHtml", () => {
  it.each([
    ["a bare link in text", "<p>Go to https://example.org/a). Now</p>", [link("https://example.org/a", "https://example.org/a")]],
    [
      "an existing link keeps its text and opens in the system browser",
      '<p><a href="HTTPS://Example.org/x">the site</a></p>',
      [link("the site", "https://example.org/x")],
    ],
    [
      "a link's own text is not linkified again",
      '<a href="https://example.org/">https://example.org/other</a>',
      [link("https://example.org/other", "https://example.org/")],
    ],
    [
      "a link's own target gives way to the frame itself",
      '<a href="https://example.org/" target="_top">x</a><a href="https://example.org/" target="_blank">y</a>',
      [link("x", "https://example.org/"), link("y", "https://example.org/")],
    ],
    ["a script link loses its target", '<a href="javascript:alert(1)">click</a>', [dead("click")]],
    ["an entity-coded script link loses its target", '<a href="&#106;avascript&#58;alert(1)">x</a>', [dead("x")]],
    ["a control-prefixed script link loses its target", '<a href="&#1;javascript:alert(1)">x</a>', [dead("x")]],
    ["a file link loses its target", '<a href="file:///etc/passwd">x</a>', [dead("x")]],
    ["a relative link loses its target", '<a href="/inbox">x</a>', [dead("x")]],
    ["text inside style is left alone", "<style>p{background:url(https://example.org/i)}</style><p>x</p>", []],
    [
      "text deeper inside a link is not linkified",
      '<a href="https://example.org/"><b>see <i>https://example.org/other</i></b></a> <textarea>tel:1</textarea>',
      [link("see https://example.org/other", "https://example.org/")],
    ],
    [
      "a scheme in capitals is linkified, one that does not parse stays text",
      "<p>MAILTO:Ann@example.org and http://[bad</p>",
      [link("MAILTO:Ann@example.org", "mailto:Ann@example.org")],
    ],
  ])("%s", (_, html, expected) => {
    expect(anchors(prepared(html).doc)).toEqual(expected);
  });

  it("keeps the surrounding text of linkified runs in order", () => {
    const { doc } = prepared("<p>a https://example.org/b c <b>mailto:x@example.org</b></p>");
    expect(doc.body.textContent).toBe("a https://example.org/b c mailto:x@example.org");
    expect(doc.querySelector("b a").getAttribute("href")).toBe("mailto:x@example.org");
  });

  it("starts with the doctype and ends the head with exactly the link style", () => {
    const { text, doc } = prepared("<p>hi</p>");
    expect(text.startsWith("<!doctype html><html>")).toBe(true);
    const style = doc.head.lastElementChild;
    expect(style.tagName).toBe("STYLE");
    expect(style.textContent).toBe(MESSAGE_LINK_CSS);
  });
});

describe("prepareMessageHtml with a long text", () => {
  // A plain-text body as the back end writes it: escaped text, "<br>" for each line break.
  const lines = Array.from({ length: 1500 }, (_, n) =>
    n % 10 === 0 ? `Line ${n} &amp; more, see https://example.org/m/${n}` : `Line ${n} of the minutes &lt;as agreed&gt;`,
  );
  const html = `${lines.join("<br>")}<br>Last line https://example.org/the-end.<br><p>A notice.</p>`;

  it("cuts the text into blocks at line breaks and keeps every character, line break and link", () => {
    const source = new DOMParser().parseFromString(html, "text/html");
    const { doc } = prepared(html);
    const blocks = [...doc.body.children].filter((child) => child.localName === "div");
    expect(blocks.length).toBeGreaterThan(1);
    for (const block of blocks) {
      expect(block.getAttribute("style")).toMatch(/^content-visibility:auto;contain-intrinsic-size:auto [\d.]+em$/);
      expect(block.lastChild.localName).toBe("br");
    }
    expect(doc.body.textContent).toBe(source.body.textContent);
    expect(doc.querySelectorAll("br").length).toBe(source.querySelectorAll("br").length);
    expect(doc.querySelectorAll("a[href]").length).toBe(lines.length / 10 + 1);
    const last = [...doc.querySelectorAll("a[href]")].at(-1);
    expect(last.getAttribute("href")).toBe("https://example.org/the-end");
    expect(last.parentElement.localName).toBe("div");
    // Whatever is not part of the run stays where it was.
    expect(doc.body.lastElementChild.outerHTML).toBe("<p>A notice.</p>");
  });

  it.each([
    ["a text that ends the body", `${[...lines, ...lines, ...lines].join("<br>")}<br>`, true],
    ["a text followed by other content", html, false],
    ["a short text", lines.slice(0, 20).join("<br>"), false],
  ])("gives the frame the first blocks and the rest to append, together the whole document: %s", async (...row) => {
    const [, source, split] = row;
    const { document, later } = await new Promise((resolve) => prepareMessagePartsInSteps(source, resolve));
    const whole = new DOMParser().parseFromString(prepareMessageHtml(source), "text/html");
    const first = new DOMParser().parseFromString(document, "text/html");
    expect(later.length > 0).toBe(split);
    if (split) expect(first.body.children.length).toBe(FIRST_FRAME_BLOCKS);
    first.body.insertAdjacentHTML("beforeend", later.join(""));
    expect(first.documentElement.outerHTML).toBe(whole.documentElement.outerHTML);
  });

  it("leaves a shorter text as it is", () => {
    const { doc } = prepared(lines.slice(0, 20).join("<br>"));
    expect(doc.body.querySelector("div")).toBeNull();
    expect(doc.querySelectorAll("br").length).toBe(19);
  });
});
