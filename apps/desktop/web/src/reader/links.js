// Links in message bodies: which ones may be opened, where a link written in
// running text ends, and the split of a text into plain and link runs.

export const SAFE_LINK_SCHEMES = ["http:", "https:", "mailto:", "tel:"];

export const BLOCKED_LINK_TEXT = "Quillpost blocked an unsafe or invalid link.";

// The normalised URL when the text is an absolute URL of an allowed scheme, else null.
// The URL parser itself strips leading controls and blanks, drops tabs and line
// breaks and lower-cases the scheme, so the check sees what a browser would open.
export function safeLinkHref(text) {
  if (typeof text !== "string") return null;
  let url;
  try {
    url = new URL(text);
  } catch {
    return null;
  }
  return SAFE_LINK_SCHEMES.includes(url.protocol) ? url.href : null;
}

const TAIL_PUNCTUATION = new Set([".", ",", ";", ":", "!", "?", "]", "}"]);

function count(text, char) {
  let found = 0;
  for (const c of text) if (c === char) found += 1;
  return found;
}

// Drops the punctuation that ends a sentence rather than the link, and a closing
// parenthesis that has no opening one inside the link.
export function trimLinkTail(text) {
  let end = text.length;
  for (;;) {
    const last = text[end - 1];
    if (end === 0) break;
    if (TAIL_PUNCTUATION.has(last)) {
      end -= 1;
      continue;
    }
    const head = text.slice(0, end);
    if (last === ")" && count(head, ")") > count(head, "(")) {
      end -= 1;
      continue;
    }
    break;
  }
  return text.slice(0, end);
}

const LINK_PATTERN = /\b(?:https?:\/\/|mailto:|tel:)[^\s<>"']+/giu;

// The text as runs: { text } for plain text, { text, href } for a link.
export function linkifyText(text) {
  const runs = [];
  let plain = "";
  let position = 0;
  for (const match of text.matchAll(LINK_PATTERN)) {
    plain += text.slice(position, match.index);
    position = match.index + match[0].length;
    const cut = trimLinkTail(match[0]);
    const href = safeLinkHref(cut);
    if (!href) {
      plain += match[0];
      continue;
    }
    if (plain) runs.push({ text: plain });
    runs.push({ text: cut, href });
    plain = match[0].slice(cut.length);
  }
  plain += text.slice(position);
  if (plain || runs.length === 0) runs.push({ text: plain });
  return runs;
}
