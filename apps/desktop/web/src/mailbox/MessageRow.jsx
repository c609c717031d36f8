// One row of the message list: its tick box and the button that opens it.
import { memo } from "react";
import { listDate } from "../lib/listDate.js";
import { PaperclipIcon, StarIcon } from "../ui/icons.jsx";
import { Checkbox } from "../ui/parts.jsx";

function subjectText(message) {
  if (message.unreadable) return "(could not be read)";
  return message.subject || "(no subject)";
}

function MessageRow({ message, open, ticked, now, onSelect, onToggle }) {
  const unseen = !message.seen;
  return (
    <li
      data-uid={message.uid}
      className={`flex min-h-[78px] items-stretch border-b border-ink-800/70 ${
        open ? "bg-accent-900/70" : ticked ? "bg-ink-800/60" : "hover:bg-ink-900"
      }`}
    >
      <label className="flex shrink-0 items-start px-3 pt-3.5">
        <Checkbox
          aria-label={`Select ${message.subject || "message"}`}
          checked={ticked}
          onChange={(event) => onToggle(message.uid, event.target.checked)}
        />
      </label>
      <button
        type="button"
        aria-current={open ? "true" : undefined}
        className="flex min-w-0 flex-1 flex-col gap-1 py-3 pr-3 text-left"
        onClick={() => onSelect(message.uid)}
      >
        <span className="flex items-center gap-2">
          {/* The dot's place is kept on read rows too, so the senders line up. */}
          <span
            role={unseen ? "img" : undefined}
            aria-label={unseen ? "Unread" : undefined}
            className={`size-2 shrink-0 rounded-full ${unseen ? "bg-accent-500" : ""}`}
          />
          <span className={`min-w-0 flex-1 truncate text-sm ${unseen ? "font-semibold text-ink-50" : "text-ink-300"}`}>
            {message.from || "(unknown sender)"}
          </span>
          <span className="shrink-0 text-xs tabular-nums text-ink-400">{listDate(message.date_unix, now)}</span>
        </span>
        <span className="flex items-center gap-2">
          <span className="size-2 shrink-0" />
          <span
            className={`min-w-0 flex-1 truncate text-sm ${
              message.unreadable ? "italic text-ink-500" : unseen ? "font-semibold text-ink-100" : "text-ink-400"
            }`}
          >
            {subjectText(message)}
          </span>
          {message.flagged && (
            <span role="img" aria-label="Starred" className="text-warn-500">
              <StarIcon filled className="size-3.5" />
            </span>
          )}
          {message.has_attachments && (
            <span role="img" aria-label="Has attachments" className="text-ink-400">
              <PaperclipIcon className="size-3.5" />
            </span>
          )}
        </span>
      </button>
    </li>
  );
}

export default memo(MessageRow);
