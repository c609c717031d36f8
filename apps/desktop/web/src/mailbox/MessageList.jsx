// The messages of the current folder or search, in the back end's order: a
// grid that is one tab stop, one row per message. Its current item is the
// highlighted row (aria-activedescendant); the open message is the selected row. Up/Down
// and j/k move the highlight, Home/End go to the ends, Enter opens, Space
// ticks the row for the bulk bar, and Delete deletes the highlighted message,
// the focus staying in the list.
import { useEffect, useMemo, useRef, useState } from "react";
import MessageRow, { rowId } from "./MessageRow.jsx";

// Which row a key moves the highlight to, from the index `at`; null for
// another key.
export function movedIndex(key, at, count) {
  switch (key) {
    case "ArrowDown":
    case "j":
      return Math.min(at + 1, count - 1);
    case "ArrowUp":
    case "k":
      return Math.max(at - 1, 0);
    case "Home":
      return 0;
    case "End":
      return count - 1;
    default:
      return null;
  }
}

export default function MessageList({
  messages,
  selectedUid,
  selectedUids,
  onSelect,
  onToggle,
  onDelete,
  loading,
}) {
  // One clock per calendar day, so every row compares against the same day and
  // unchanged rows keep their memoised render.
  const day = new Date().toDateString();
  const now = useMemo(() => new Date(), [day]);
  const list = useRef(null);
  const [highlighted, setHighlighted] = useState(null);
  // Where the highlight was, so that it stays in place when its row leaves.
  const lastIndex = useRef(0);

  // Opening a message highlights it.
  useEffect(() => {
    if (selectedUid !== null && selectedUid !== undefined) setHighlighted(selectedUid);
  }, [selectedUid]);

  let index = messages.findIndex((message) => message.uid === highlighted);
  if (index < 0) index = messages.findIndex((message) => message.uid === selectedUid);
  if (index < 0) index = Math.min(lastIndex.current, messages.length - 1);
  const current = index >= 0 ? messages[index] : null;
  useEffect(() => {
    if (index >= 0) lastIndex.current = index;
  });

  // The highlighted row stays in view.
  useEffect(() => {
    if (!current || !list.current) return;
    list.current.querySelector(`#${rowId(current.uid)}`)?.scrollIntoView?.({ block: "nearest" });
  }, [current?.uid]);

  function onKeyDown(event) {
    if (event.altKey || event.ctrlKey || event.metaKey || !current) return;
    const moved = movedIndex(event.key, index, messages.length);
    if (moved !== null) {
      event.preventDefault();
      setHighlighted(messages[moved].uid);
      return;
    }
    if (event.key === "Enter") {
      event.preventDefault();
      onSelect(current.uid);
    } else if (event.key === " " && event.target === event.currentTarget) {
      event.preventDefault();
      onToggle(current.uid, !selectedUids.has(current.uid));
    } else if (event.key === "Delete" && onDelete) {
      event.preventDefault();
      onDelete(current);
    }
  }

  // A click on a row or its tick box highlights it and keeps the keyboard in the list.
  function onRowPointer(uid) {
    setHighlighted(uid);
    list.current?.focus({ preventScroll: true });
  }

  const empty = loading ? "Loading inbox…" : messages.length === 0 ? "No messages." : null;
  return (
    <ul
      ref={list}
      role="grid"
      aria-label="Message list"
      aria-busy={loading || undefined}
      aria-activedescendant={current && !empty ? rowId(current.uid) : undefined}
      tabIndex={0}
      onKeyDown={onKeyDown}
      className="min-h-0 flex-1 overflow-y-auto focus:outline-none focus-visible:ring-2 focus-visible:ring-inset focus-visible:ring-accent-500/60"
    >
      {empty ? (
        <li role="row" className="px-3 py-4 text-sm text-ink-400">
          <span role="gridcell">{empty}</span>
        </li>
      ) : (
        messages.map((message) => (
          <MessageRow
            key={message.uid}
            message={message}
            now={now}
            open={message.uid === selectedUid}
            highlighted={message.uid === current?.uid}
            ticked={selectedUids.has(message.uid)}
            onSelect={onSelect}
            onToggle={onToggle}
            onPointer={onRowPointer}
          />
        ))
      )}
    </ul>
  );
}
