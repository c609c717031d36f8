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
      expect(block.getAttribute("style")).toMatch(
        /^white-space:pre-wrap;overflow-wrap:break-word;content-visibility:auto;contain-intrinsic-size:auto [\d.]+em$/,
      );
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
  }, 60_000); // a long text's steps take seconds when every core is busy

  it("holds a shorter text in one span in the flow, not in blocks", () => {
    const { doc } = prepared(lines.slice(0, 20).join("<br>"));
    expect(doc.body.querySelector("div")).toBeNull();
    expect(doc.body.children.length).toBe(1);
    expect(doc.body.firstElementChild.localName).toBe("span");
    expect(doc.querySelectorAll("span br").length).toBe(19);
  });
});

describe("prepareMessageHtml keeps the white space of a text part", () => {
  // The white-space value that lays out each text node of the body, and the text itself.
  const layout = (doc) => {
    const walker = doc.createTreeWalker(doc.body, NodeFilter.SHOW_TEXT);
    const out = [];
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      const style = node.parentElement === doc.body ? "" : doc.defaultView.getComputedStyle(node.parentElement);
      out.push([node.data, style === "" ? "normal" : style.whiteSpace || "normal"]);
    }
    return out;
  };
  const indented = "0000014     four leading spaces and    four inside";
  const longLines = Array.from({ length: 3000 }, (_, n) => `${String(n).padStart(7, "0")}  \tcolumn  ${n}`);

  it.each([
    [
      "a plain-text body: leading spaces, runs inside, a tab",
      `first line<br>${indented}<br>\ttab first<br>`,
      [
        ["first line", "pre-wrap"],
        [indented, "pre-wrap"],
        ["\ttab first", "pre-wrap"],
      ],
    ],
    [
      "a text part after an HTML part",
      "<p>Hello   there</p>  two  <br>   three",
      [
        ["Hello   there", "normal"],
        ["  two  ", "pre-wrap"],
        ["   three", "pre-wrap"],
      ],
    ],
    [
      "HTML source broken by LFs is laid out as before",
      "<p>a</p>\n  Hello\n  world<br>\n<p>b</p>\n",
      [
        ["a", "normal"],
        ["\n  Hello\n  world", "normal"],
        ["\n", "normal"],
        ["b", "normal"],
        ["\n", "normal"],
      ],
    ],
    [
      "blanks between inline elements of HTML",
      "<b>bold</b> <i>italic</i>",
      [
        ["bold", "normal"],
        [" ", "normal"],
        ["italic", "normal"],
      ],
    ],
  ])("%s", (_, html, expected) => {
    expect(layout(prepared(html).doc)).toEqual(expected);
  });

  it("keeps them in every block of a long text part, with the text whole", () => {
    const html = longLines.join("<br>");
    const { doc } = prepared(html);
    const shown = layout(doc);
    expect(shown.length).toBe(longLines.length);
    expect(shown.every(([, whiteSpace]) => whiteSpace === "pre-wrap")).toBe(true);
    expect(shown.map(([text]) => text)).toEqual(longLines);
    expect(doc.querySelectorAll("body > div").length).toBeGreaterThan(1);
  });
});
