// The message column: notices, the folder heading, search, the bulk bar and the list.
import { allSelected } from "../lib/bulk.js";
import { folderHeading, folderLabel } from "../lib/mailboxes.js";
import { Select, StatusBox, buttonClass } from "../ui/parts.jsx";
import BulkBar from "./BulkBar.jsx";
import MessageList from "./MessageList.jsx";
import SearchBox from "./SearchBox.jsx";

export default function MessageColumn({
  driftWarning,
  folders,
  currentFolder,
  onPickFolder,
  folderError = null,
  onRetryFolders,
  mailbox,
}) {
  const { messages, loading, error, openError, status, selection, busy, searchText, openUid } = mailbox.state;
  return (
    <section aria-label="Messages" className="flex w-90 shrink-0 flex-col border-r border-ink-800">
      <div className="flex flex-col gap-2 p-3 pb-2">
        {driftWarning && (
          <StatusBox tone="warn" role="status">
            {driftWarning}
          </StatusBox>
        )}
        {error && (
          <StatusBox tone="bad" role="alert">
            {error}
          </StatusBox>
        )}
        {openError && (
          <StatusBox tone="bad" role="alert" data-testid="open-error">
            {openError}
          </StatusBox>
        )}
        {status && (
          <StatusBox tone={status.tone} role="status">
            {status.text}
          </StatusBox>
        )}
        <h2 className="sr-only truncate text-base font-semibold text-ink-50 wide:not-sr-only">
          {folderHeading(folders, currentFolder)}
        </h2>
        {/* Where the folder column is hidden, the folders are a drop-down here,
            with the folder column's error and its Retry. */}
        {folderError && onRetryFolders && (
          <StatusBox tone="bad" className="flex items-start justify-between gap-2 wide:hidden">
            <span>{folderError}</span>
            <button type="button" className={buttonClass.link} onClick={onRetryFolders}>
              Retry folders
            </button>
          </StatusBox>
        )}
        {onPickFolder && (
          <Select
            aria-label="Folder"
            className="wide:hidden"
            value={currentFolder}
            onChange={(event) => onPickFolder(event.target.value)}
          >
            {!folders.some((folder) => folder.name === currentFolder) && (
              <option value={currentFolder}>{currentFolder}</option>
            )}
            {folders.map((folder) => (
              <option key={folder.name} value={folder.name}>
                {folderLabel(folder)}
              </option>
            ))}
          </Select>
        )}
        <SearchBox value={searchText} onChange={mailbox.setSearchText} />
        {selection.size > 0 && (
          <BulkBar
            count={selection.size}
            everySelected={allSelected(messages, selection)}
            busy={busy}
            canArchive={mailbox.archiveTarget !== null}
            onSelectAll={mailbox.selectAll}
            actions={mailbox.bulk}
          />
        )}
      </div>
      <MessageList
        messages={messages}
        selectedUid={openUid}
        selectedUids={selection}
        onSelect={mailbox.open}
        onToggle={mailbox.toggle}
        onDelete={mailbox.deleteOne}
        loading={loading}
      />
    </section>
  );
}
