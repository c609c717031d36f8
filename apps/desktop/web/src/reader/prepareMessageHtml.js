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

// The preparation is a series of steps (the generators below yield between
// them), each over about STEP_NODES nodes or STEP_LINKS split text nodes, so
// that a large message can be prepared a step per task.
const STEP_NODES = 8192;
const STEP_LINKS = 512;

// One walk over the body's text; only a node that may hold a link is split
// and has its ancestors looked at.
function* linkifyTextNodes(doc) {
  const body = doc.body;
  if (!body) return;
  const walker = doc.createTreeWalker(body, NodeFilter.SHOW_TEXT);
  const nodes = [];
  let seen = 0;
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    if (MAY_HOLD_LINK.test(node.data) && !insideNoLinkify(node, body)) nodes.push(node);
    if (++seen % STEP_NODES === 0) yield;
  }
  for (const [index, node] of nodes.entries()) {
    if (index > 0 && index % STEP_LINKS === 0) yield;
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

// A run of text and line breaks directly in the body is a text part (a
// plain-text message, or a text part of one) when no text in it holds an LF:
// the back end writes each line break of a text part as a br, while HTML
// source breaks its lines with LFs that normal white space folds away. A text
// part keeps every space, tab and line break as sent (pre-wrap), and a long
// line still wraps.
const KEPT_SPACES_STYLE = "white-space:pre-wrap;overflow-wrap:break-word;";

// A long run (a long text part, or long text of an HTML part) is cut at line
// breaks into blocks of about TEXT_BLOCK_CHARS characters. Each block is laid
// out and painted only when it comes near the view (content-visibility), so
// the frame shows the start of a long text without laying out all of it
// first and scrolls without laying it out again; until then a block takes
// the height its lines would need at one line each. Every character stays in
// the document, for finding, selecting and copying. A shorter text part is
// held in one span, so it stays in the flow around it.
export const TEXT_BLOCK_CHARS = 8192;
export const LONG_TEXT_CHARS = 4 * TEXT_BLOCK_CHARS;
const TEXT_BLOCK_STYLE = "content-visibility:auto;contain-intrinsic-size:auto ";

function inTextRun(node) {
  if (node.nodeType === Node.TEXT_NODE) return true;
  return node.nodeType === Node.ELEMENT_NODE && (node.localName === "br" || node.localName === "a");
}

const NOT_BLANK = /\S/u;

function* wrapTextBlocks(doc, run, made, keepSpaces) {
  let block = [];
  let chars = 0;
  let lines = 0;
  const close = () => {
    const wrapper = doc.createElement("div");
    wrapper.setAttribute("style", `${keepSpaces ? KEPT_SPACES_STYLE : ""}${TEXT_BLOCK_STYLE}${(lines + 1) * 1.2}em`);
    block[0].before(wrapper);
    wrapper.append(...block);
    made.add(wrapper);
    block = [];
    chars = 0;
    lines = 0;
  };
  for (const [index, node] of run.entries()) {
    if (index > 0 && index % STEP_NODES === 0) yield;
    block.push(node);
    if (node.nodeType !== Node.ELEMENT_NODE || node.localName !== "br") {
      chars += node.textContent.length;
      continue;
    }
    lines += 1;
    if (chars >= TEXT_BLOCK_CHARS) close();
  }
  if (block.length > 0) close();
}

function wrapInSpan(doc, run) {
  const span = doc.createElement("span");
  span.setAttribute("style", KEPT_SPACES_STYLE);
  run[0].before(span);
  span.append(...run);
}

// Answers the blocks it made. A run is a text part when it holds a line
// break or some text, and no LF.
function* blockLongText(doc) {
  const made = new Set();
  const body = doc.body;
  if (!body) return made;
  let run = [];
  let chars = 0;
  let shown = false;
  let lineFeed = false;
  const note = (text) => {
    chars += text.length;
    lineFeed = lineFeed || text.includes("\n");
    shown = shown || NOT_BLANK.test(text);
  };
  function* end() {
    const textPart = shown && !lineFeed;
    if (chars >= LONG_TEXT_CHARS) yield* wrapTextBlocks(doc, run, made, textPart);
    else if (textPart) wrapInSpan(doc, run);
    run = [];
    chars = 0;
    shown = false;
    lineFeed = false;
  }
  for (const [index, node] of [...body.childNodes].entries()) {
    if (index > 0 && index % STEP_NODES === 0) yield;
    if (!inTextRun(node)) {
      yield* end();
      continue;
    }
    run.push(node);
    if (node.nodeType !== Node.ELEMENT_NODE) note(node.data);
    else if (node.localName === "a") note(node.textContent);
    else shown = true;
  }
  yield* end();
  return made;
}

// The prepared document and the text blocks made in it, in steps.
function* preparing(html) {
  const doc = new DOMParser().parseFromString(html ?? "", "text/html");
  yield;
  // The message's own links, taken before the new ones are added: those are checked already.
  const links = doc.querySelectorAll("a[href], area[href]");
  yield* linkifyTextNodes(doc);
  const blocks = yield* blockLongText(doc);
  for (const [index, link] of [...links].entries()) {
    if (index > 0 && index % STEP_LINKS === 0) yield;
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
  return { doc, blocks };
}

function finished(steps) {
  for (;;) {
    const step = steps.next();
    if (step.done) return step.value;
  }
}

const serialized = (doc) => `<!doctype html>${doc.documentElement.outerHTML}`;

export function prepareMessageHtml(html) {
  return serialized(finished(preparing(html)).doc);
}

// The frame's document holds the first FIRST_FRAME_BLOCKS blocks of a long
// text; the blocks that end the body after those come as `later`, the markup
// of each in order, for the frame to append once it has loaded. Neither
// parsing the frame's document nor laying it out then holds the window for
// the whole text. The document with `later` appended to its body is the
// document prepareMessageHtml gives.
export const FIRST_FRAME_BLOCKS = 8;

function frameParts({ doc, blocks }) {
  const trailing = [];
  for (let node = doc.body?.lastChild; node && blocks.has(node); node = node.previousSibling) trailing.push(node);
  const deferred = trailing.reverse().slice(Math.max(0, FIRST_FRAME_BLOCKS - (blocks.size - trailing.length)));
  const later = deferred.map((block) => block.outerHTML);
  for (const block of deferred) block.remove();
  return { document: serialized(doc), later };
}

// The parts, prepared a step per task so the window answers while a large
// message is prepared; `done` gets them. Answers a function that stops the
// preparation.
export function prepareMessagePartsInSteps(html, done) {
  const steps = preparing(html);
  let task = 0;
  const step = () => {
    const next = steps.next();
    if (next.done) done(frameParts(next.value));
    else task = setTimeout(step, 0);
  };
  task = setTimeout(step, 0);
  return () => clearTimeout(task);
}
