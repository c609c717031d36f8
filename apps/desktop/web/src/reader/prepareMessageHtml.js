// The document shown in the message frame: the sanitised HTML with bare links
// made clickable, every link checked and rewritten for the opener, and the link style.
import { linkifyText, safeLinkHref } from "./links.js";

// A refused link loses its target but keeps this mark, so that a click on it
// still reaches the handler and shows the blocked-link notice.
export const BLOCKED_LINK_ATTRIBUTE = "data-link-blocked";
export const CLICKABLE_LINKS = `a[href], area[href], [${BLOCKED_LINK_ATTRIBUTE}]`;

export const LINK_REL = "noopener noreferrer nofollow";

export const MESSAGE_LINK_CSS =
  "a[href]{color:#006f85;text-decoration:underline;text-decoration-thickness:1px;text-underline-offset:2px;cursor:pointer}a[href]:focus{outline:2px solid #00b8d4;outline-offset:2px}";

// Text inside these is never turned into links: it is already one, or it is not shown text.
const NO_LINKIFY = new Set(["a", "style", "script", "textarea", "title", "noscript"]);

// Any text that linkifyText could turn into a link holds one of these; the
// test is far cheaper than splitting every text node of a large message.
const MAY_HOLD_LINK = /https?:\/\/|mailto:|tel:/iu;

// The frame may open no window, so a link targets the frame itself: where the
// webview runs no click handler inside the frame, the click arrives at the
// shell as a navigation, which hands it to the opener and keeps the message.
function markLink(anchor, href) {
  anchor.setAttribute("href", href);
  anchor.setAttribute("rel", LINK_REL);
  anchor.setAttribute("target", "_self");
  anchor.setAttribute("title", href);
}

function insideNoLinkify(node, body) {
  for (let element = node.parentElement; element && element !== body; element = element.parentElement) {
    if (NO_LINKIFY.has(element.localName)) return true;
  }
  return false;
}

// One walk over the body's text; only a node that may hold a link is split
// and has its ancestors looked at.
function linkifyTextNodes(doc) {
  const body = doc.body;
  if (!body) return;
  const walker = doc.createTreeWalker(body, NodeFilter.SHOW_TEXT);
  const nodes = [];
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    if (MAY_HOLD_LINK.test(node.data) && !insideNoLinkify(node, body)) nodes.push(node);
  }
  for (const node of nodes) {
    const runs = linkifyText(node.data);
    if (!runs.some((run) => run.href)) continue;
    const fragment = doc.createDocumentFragment();
    for (const run of runs) {
      if (!run.href) {
        fragment.append(run.text);
        continue;
      }
      const anchor = doc.createElement("a");
      anchor.textContent = run.text;
      markLink(anchor, run.href);
      fragment.append(anchor);
    }
    node.replaceWith(fragment);
  }
}

export function prepareMessageHtml(html) {
  const doc = new DOMParser().parseFromString(html ?? "", "text/html");
  // The message's own links, taken before the new ones are added: those are checked already.
  const links = doc.querySelectorAll("a[href], area[href]");
  linkifyTextNodes(doc);
  for (const link of links) {
    const href = safeLinkHref(link.getAttribute("href"));
    if (href) {
      markLink(link, href);
    } else {
      link.removeAttribute("href");
      link.setAttribute(BLOCKED_LINK_ATTRIBUTE, "");
    }
  }
  const style = doc.createElement("style");
  style.textContent = MESSAGE_LINK_CSS;
  doc.head.append(style);
  return `<!doctype html>${doc.documentElement.outerHTML}`;
}
