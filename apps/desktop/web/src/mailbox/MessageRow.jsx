// One row of the message list, a row of its grid with two cells: the tick
// box, and the button that opens the message (a button element in the cell
// role, so that no control sits inside another). Both are reached by the
// pointer only: the grid itself is the tab stop and handles the keys.
import { memo } from "react";
import { listDate } from "../lib/listDate.js";
import { PaperclipIcon, StarIcon } from "../ui/icons.jsx";
import { Checkbox } from "../ui/parts.jsx";

function subjectText(message) {
  if (message.unreadable) return "(could not be read)";
  return message.subject || "(no subject)";
}

export const rowId = (uid) => `message-row-${uid}`;

function MessageRow({ message, open, highlighted = false, ticked, now, onSelect, onToggle, onPointer }) {
  const unseen = !message.seen;
  // Quieter texts; brighter on the open and the ticked rows' tinted grounds,
  // where the quiet shade would fall short of a readable contrast.
  const quiet = open || ticked ? "text-ink-300" : "text-ink-400";
  const pointed = () => onPointer?.(message.uid);
  return (
    <li
      id={rowId(message.uid)}
      role="row"
      aria-selected={open}
      data-uid={message.uid}
      className={`flex min-h-[78px] items-stretch border-b border-ink-800/70 ${
        open ? "bg-accent-900/70" : ticked ? "bg-ink-800/60" : "hover:bg-ink-900"
      } ${highlighted ? "shadow-[inset_3px_0_0_var(--color-accent-300)]" : ""}`}
    >
      <label role="gridcell" className="flex shrink-0 items-start px-3 pt-3.5">
        <Checkbox
          aria-label={`Select ${message.subject || "message"}`}
          tabIndex={-1}
          checked={ticked}
          onChange={(event) => {
            onToggle(message.uid, event.target.checked);
            pointed();
          }}
        />
      </label>
      <button
        type="button"
        role="gridcell"
        tabIndex={-1}
        aria-current={open ? "true" : undefined}
        className="flex min-w-0 flex-1 flex-col gap-1 py-3 pr-3 text-left"
        onClick={() => {
          onSelect(message.uid);
          pointed();
        }}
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
          <span className={`shrink-0 text-xs tabular-nums ${quiet}`}>{listDate(message.date_unix, now)}</span>
        </span>
        <span className="flex items-center gap-2">
          <span className="size-2 shrink-0" />
          <span
            className={`min-w-0 flex-1 truncate text-sm ${
              message.unreadable ? `italic ${quiet}` : unseen ? "font-semibold text-ink-100" : quiet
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
