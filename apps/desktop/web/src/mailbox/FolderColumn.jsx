// The folder column: the current account's folders in the order the back end
// gives. It shows only on wide windows (see the `wide` breakpoint); narrower,
// the message column offers the folders in a drop-down instead.
import { folderLabel } from "../lib/mailboxes.js";
import { ArchiveIcon, FolderIcon, InboxIcon, PenIcon, SendIcon, SpamIcon, TrashIcon, WarningIcon } from "../ui/icons.jsx";
import { buttonClass } from "../ui/parts.jsx";

const ROLE_ICONS = {
  Inbox: InboxIcon,
  Sent: SendIcon,
  Drafts: PenIcon,
  Archive: ArchiveIcon,
  Junk: SpamIcon,
  Trash: TrashIcon,
};

export default function FolderColumn({ folders, loading, error, currentFolder, onRetry, onPick }) {
  return (
    <aside
      aria-label="Folders"
      className="hidden w-52 shrink-0 flex-col gap-1 overflow-y-auto border-r border-ink-800 bg-ink-900/60 p-3 wide:flex"
    >
      <h2 className="px-2 pb-1 text-xs font-semibold uppercase tracking-wide text-ink-400">Mailbox</h2>
      {loading && <p className="px-2 text-sm text-ink-400">Loading folders…</p>}
      {error && (
        <div className="flex flex-col items-start gap-1 px-2 text-sm">
          <p role="alert" className="flex items-start gap-1.5 text-ink-100">
            <WarningIcon className="mt-0.5 size-4 shrink-0 text-bad-500" />
            {error}
          </p>
          <button type="button" className={buttonClass.link} onClick={onRetry}>
            Retry folders
          </button>
        </div>
      )}
      <nav className="flex flex-col gap-0.5">
        {folders.map((folder) => {
          const current = folder.name === currentFolder;
          const Icon = ROLE_ICONS[folder.special_use] ?? FolderIcon;
          return (
            <button
              key={folder.name}
              type="button"
              aria-current={current ? "true" : undefined}
              className={`flex items-center gap-2 rounded-md px-2 py-1.5 text-left text-sm ${
                current ? "bg-accent-900 text-ink-50" : "text-ink-300 hover:bg-ink-800 hover:text-ink-100"
              }`}
              onClick={() => onPick(folder.name)}
            >
              <Icon className={`size-4 ${current ? "text-accent-300" : "text-ink-500"}`} />
              <span className="min-w-0 flex-1 truncate">{folderLabel(folder)}</span>
              {folder.special_use === "Sent" && (
                <span className={`text-[10px] uppercase ${current ? "text-ink-300" : "text-ink-400"}`}>out</span>
              )}
            </button>
          );
        })}
      </nav>
    </aside>
  );
}
