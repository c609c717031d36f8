// The messages of the current folder or search, in the back end's order.
import { useMemo } from "react";
import MessageRow from "./MessageRow.jsx";

export default function MessageList({ messages, selectedUid, selectedUids, onSelect, onToggle, loading }) {
  // One clock per calendar day, so every row compares against the same day and
  // unchanged rows keep their memoised render.
  const day = new Date().toDateString();
  const now = useMemo(() => new Date(), [day]);
  if (loading) return <p className="px-3 py-4 text-sm text-ink-400">Loading inbox…</p>;
  if (messages.length === 0) return <p className="px-3 py-4 text-sm text-ink-400">No messages.</p>;
  return (
    <ul aria-label="Message list" className="min-h-0 flex-1 overflow-y-auto">
      {messages.map((message) => (
        <MessageRow
          key={message.uid}
          message={message}
          now={now}
          open={message.uid === selectedUid}
          ticked={selectedUids.has(message.uid)}
          onSelect={onSelect}
          onToggle={onToggle}
        />
      ))}
    </ul>
  );
}
