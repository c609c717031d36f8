// The actions on the ticked messages; shown only while some are ticked.
import { Checkbox } from "../ui/parts.jsx";
import { ArchiveIcon, CloseIcon, MailIcon, MailOpenIcon, StarIcon, TrashIcon } from "../ui/icons.jsx";

// The accessible name holds the visible text, as speech input and screen
// readers expect: the longer text is the name where it contains the label,
// else the label is the name and the longer text the tooltip (its description).
function BulkButton({ label, name, icon: Icon, onClick, disabled }) {
  return (
    <button
      type="button"
      title={name}
      aria-label={name.includes(label) ? name : undefined}
      disabled={disabled}
      onClick={onClick}
      className={
        "inline-flex items-center gap-1 rounded-md px-1.5 py-1 text-xs text-ink-200 " +
        "hover:bg-ink-800 hover:text-ink-50 disabled:opacity-50"
      }
    >
      <Icon className="size-3.5" />
      <span>{label}</span>
    </button>
  );
}

// In the bar's order: the label, the tooltip (and accessible name, see above), the icon.
const BUTTONS = [
  { action: "read", label: "Mark read", name: "Mark selected messages read", icon: MailOpenIcon },
  { action: "unread", label: "Mark unread", name: "Mark selected messages unread", icon: MailIcon },
  { action: "star", label: "Star", name: "Star selected messages", icon: StarIcon },
  { action: "unstar", label: "Remove star", name: "Remove star from selected messages", icon: StarIcon },
  { action: "archive", label: "Archive", name: "Archive selected messages", icon: ArchiveIcon },
  { action: "delete", label: "Delete", name: "Delete selected messages", icon: TrashIcon },
  { action: "clear", label: "Clear selection", name: "Clear message selection", icon: CloseIcon },
];

export default function BulkBar({ count, everySelected, busy, canArchive, onSelectAll, actions }) {
  return (
    <div
      role="toolbar"
      aria-label="Selected message actions"
      className="flex flex-col gap-1 rounded-md border border-ink-800 bg-ink-900 px-2 py-1.5"
    >
      <label className="flex items-center gap-2 text-xs text-ink-300">
        <Checkbox
          checked={everySelected}
          onChange={(event) => onSelectAll(event.target.checked)}
        />
        <span>{count} selected</span>
      </label>
      <div className="flex flex-wrap items-center gap-0.5">
        {BUTTONS.filter((button) => canArchive || button.action !== "archive").map((button) => (
          <BulkButton key={button.action} {...button} disabled={busy} onClick={actions[button.action]} />
        ))}
      </div>
    </div>
  );
}
