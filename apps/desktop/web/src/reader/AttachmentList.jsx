// The attachments of the open message, each with a save button unless the
// message was encrypted (their bytes are not reachable then).
import { DownloadIcon, PaperclipIcon } from "../ui/icons.jsx";
import { StatusBox, buttonClass } from "../ui/parts.jsx";
import { formatSize } from "./protection.js";

const ENCRYPTED_ATTACHMENTS_TEXT =
  "These travelled inside the encryption. Quillpost cannot extract them yet, so they cannot be saved — the list is real, the bytes are not reachable.";

export default function AttachmentList({ attachments, encrypted, savingIndex, onSave }) {
  return (
    <section aria-label="Attachments" className="flex flex-col gap-2">
      <h3 className="text-xs font-semibold uppercase tracking-wide text-ink-400">
        Attachments ({attachments.length})
      </h3>
      {encrypted && <StatusBox tone="warn">{ENCRYPTED_ATTACHMENTS_TEXT}</StatusBox>}
      <ul className="flex flex-wrap gap-2">
        {attachments.map((attachment, index) => (
          <li
            key={index}
            className="flex max-w-full items-center gap-2 rounded-md border border-ink-700 bg-ink-900 py-1 pl-2 pr-1 text-sm"
          >
            <PaperclipIcon className="size-4 text-ink-400" />
            <span className="truncate text-ink-100">
              {attachment.filename} · {formatSize(attachment.size_bytes)}
            </span>
            {!encrypted && (
              <button
                type="button"
                className={buttonClass.quiet}
                title={`Save ${attachment.filename}`}
                aria-label={`Save ${attachment.filename}`}
                disabled={savingIndex === index}
                onClick={() => onSave(index, attachment.filename)}
              >
                <DownloadIcon />
              </button>
            )}
          </li>
        ))}
      </ul>
    </section>
  );
}
