// The body: the prepared HTML in a sandboxed frame (no scripts, forms, pop-ups
// or navigation), or the plain text with its links as anchors. Every link
// click goes to openLink; the webview never follows a link itself. Where the
// webview runs no handler inside the sandboxed frame, the click reaches the
// shell as a navigation of the frame, and the shell opens it the same way.
import { memo, useEffect, useMemo, useRef, useState } from "react";
import { linkifyText } from "./links.js";
import { CLICKABLE_LINKS, LINK_REL, TEXT_BLOCK_CHARS, prepareMessagePartsInSteps } from "./prepareMessageHtml.js";

// The frame's document is prepared once the rest of the message has been
// painted (an animation frame, then a step per task), so the heading and the
// protection box never wait for the links of a large message. Until then,
// and for a message whose document is not ready yet, the frame holds an
// empty document.
const NOT_PREPARED = { document: "", later: [] };

function usePreparedDocument(html) {
  const [prepared, setPrepared] = useState(null);
  useEffect(() => {
    let stop = () => {};
    const frame = requestAnimationFrame(() => {
      stop = prepareMessagePartsInSteps(html, (parts) => setPrepared({ html, parts }));
    });
    return () => {
      cancelAnimationFrame(frame);
      stop();
    };
  }, [html]);
  return prepared !== null && prepared.html === html ? prepared.parts : NOT_PREPARED;
}

// Once the frame has loaded its document, the blocks that come later are
// appended to its body, a batch per task, so the window answers between
// them. The appending belongs to the document loaded: it stops when the frame
// holds another one (and the next load starts its own), or when the frame
// goes. It is not tied to a render, since the frame may load the document
// before the effects of the render that gave it are run.
const LATER_BLOCKS_PER_TASK = 32;

function HtmlFrame({ html, onLink }) {
  const parts = usePreparedDocument(html);
  const appending = useRef(0);
  useEffect(() => () => clearTimeout(appending.current), []);

  function appendLater(frame, doc) {
    let next = 0;
    const step = () => {
      if (frame.contentDocument !== doc || !doc.body) return;
      doc.body.insertAdjacentHTML("beforeend", parts.later.slice(next, next + LATER_BLOCKS_PER_TASK).join(""));
      next += LATER_BLOCKS_PER_TASK;
      if (next < parts.later.length) appending.current = setTimeout(step, 0);
    };
    clearTimeout(appending.current);
    appending.current = setTimeout(step, 0);
  }

  function onLoad(event) {
    const frame = event.currentTarget;
    const doc = frame.contentDocument;
    if (!doc) return;
    doc.addEventListener("click", (click) => {
      const link = click.target?.closest?.(CLICKABLE_LINKS);
      if (!link) return;
      click.preventDefault();
      onLink(link.getAttribute("href"));
    });
    if (parts.later.length > 0 && frame.getAttribute("srcdoc") === parts.document) appendLater(frame, doc);
  }

  return (
    <iframe
      title="message body"
      srcDoc={parts.document}
      sandbox="allow-same-origin"
      onLoad={onLoad}
      className="h-[60vh] w-full shrink-0 rounded-md border-0 bg-white"
    />
  );
}

// A text body in blocks of about TEXT_BLOCK_CHARS, each cut after a line
// break (so no link is cut and the lines stay as they were), linkified on its
// own and laid out and painted only near the view (content-visibility). The
// first blocks are rendered at once, the rest a batch per task, so the window
// answers between them; then every character is in the page, for finding,
// selecting and copying.
const FIRST_BLOCKS = 4;
const BLOCKS_PER_TASK = 32;

export function textBlocks(text) {
  const blocks = [];
  for (let start = 0; start < text.length; ) {
    const cut = text.indexOf("\n", start + TEXT_BLOCK_CHARS - 1);
    const end = cut === -1 ? text.length : cut + 1;
    blocks.push(text.slice(start, end));
    start = end;
  }
  return blocks;
}

const TextBlock = memo(function TextBlock({ text, onLink }) {
  const runs = useMemo(() => linkifyText(text), [text]);
  const lines = useMemo(() => text.split("\n").length, [text]);
  return (
    <div style={{ contentVisibility: "auto", containIntrinsicSize: `auto ${lines * 1.625}em` }}>
      {runs.map((run, index) =>
        run.href ? (
          <a
            key={index}
            href={run.href}
            title={run.href}
            rel={LINK_REL}
            className="text-accent-300 underline underline-offset-2"
            onClick={(event) => {
              event.preventDefault();
              onLink(run.href);
            }}
          >
            {run.text}
          </a>
        ) : (
          run.text
        ),
      )}
    </div>
  );
});

function TextBody({ text, onLink }) {
  const blocks = useMemo(() => textBlocks(text || "(empty message)"), [text]);
  const [shown, setShown] = useState({ blocks, count: FIRST_BLOCKS });
  const count = shown.blocks === blocks ? shown.count : FIRST_BLOCKS;
  useEffect(() => {
    if (count >= blocks.length) return undefined;
    const task = setTimeout(() => setShown({ blocks, count: count + BLOCKS_PER_TASK }), 0);
    return () => clearTimeout(task);
  }, [blocks, count]);
  return (
    <div
      data-testid="message-text"
      className="whitespace-pre-wrap break-words font-sans text-sm leading-relaxed text-ink-100"
    >
      {blocks.slice(0, count).map((block, index) => (
        <TextBlock key={index} text={block} onLink={onLink} />
      ))}
    </div>
  );
}

export default function MessageBody({ message, onLink }) {
  if (message.sanitized_html !== null && message.sanitized_html !== undefined) {
    return <HtmlFrame html={message.sanitized_html} onLink={onLink} />;
  }
  return <TextBody text={message.text} onLink={onLink} />;
}
