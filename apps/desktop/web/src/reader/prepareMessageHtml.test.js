import { describe, expect, it } from "vitest";
import { MESSAGE_LINK_CSS, prepareMessageHtml } from "./prepareMessageHtml.js";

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
