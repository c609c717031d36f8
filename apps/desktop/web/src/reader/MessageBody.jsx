// The body: the prepared HTML in a sandboxed frame (no scripts, forms, pop-ups
// or navigation), or the plain text with its links as anchors. Every link
// click goes to openLink; the webview never follows a link itself. Where the
// webview runs no handler inside the sandboxed frame, the click reaches the
// shell as a navigation of the frame, and the shell opens it the same way.
import { useEffect, useMemo, useState } from "react";
import { linkifyText } from "./links.js";
import { CLICKABLE_LINKS, LINK_REL, prepareMessageHtml } from "./prepareMessageHtml.js";

// The frame's document is prepared once the rest of the message has been
// painted (an animation frame, then a task), so the heading and the
// protection box never wait for the links of a large message. Until then,
// and for a message whose document is not ready yet, the frame holds an
// empty document.
function usePreparedDocument(html) {
  const [prepared, setPrepared] = useState(null);
  useEffect(() => {
    let task = 0;
    const frame = requestAnimationFrame(() => {
      task = setTimeout(() => setPrepared({ html, document: prepareMessageHtml(html) }), 0);
    });
    return () => {
      cancelAnimationFrame(frame);
      clearTimeout(task);
    };
  }, [html]);
  return prepared !== null && prepared.html === html ? prepared.document : "";
}

function HtmlFrame({ html, onLink }) {
  const document = usePreparedDocument(html);

  function onLoad(event) {
    const doc = event.currentTarget.contentDocument;
    if (!doc) return;
    doc.addEventListener("click", (click) => {
      const link = click.target?.closest?.(CLICKABLE_LINKS);
      if (!link) return;
      click.preventDefault();
      onLink(link.getAttribute("href"));
    });
  }

  return (
    <iframe
      title="message body"
      srcDoc={document}
      sandbox="allow-same-origin"
      onLoad={onLoad}
      className="h-[60vh] w-full shrink-0 rounded-md border-0 bg-white"
    />
  );
}

function TextBody({ text, onLink }) {
  const runs = useMemo(() => linkifyText(text || "(empty message)"), [text]);
  return (
    <pre className="whitespace-pre-wrap break-words font-sans text-sm leading-relaxed text-ink-100">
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
          <span key={index}>{run.text}</span>
        ),
      )}
    </pre>
  );
}

export default function MessageBody({ message, onLink }) {
  if (message.sanitized_html !== null && message.sanitized_html !== undefined) {
    return <HtmlFrame html={message.sanitized_html} onLink={onLink} />;
  }
  return <TextBody text={message.text} onLink={onLink} />;
}
