// The message column: notices, the folder heading, search, the bulk bar and the list.
import { allSelected } from "../lib/bulk.js";
import { folderHeading } from "../lib/mailboxes.js";
import { StatusBox } from "../ui/parts.jsx";
import BulkBar from "./BulkBar.jsx";
import MessageList from "./MessageList.jsx";
import SearchBox from "./SearchBox.jsx";

export default function MessageColumn({ driftWarning, folders, currentFolder, mailbox }) {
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
        <h2 className="truncate text-base font-semibold text-ink-50">{folderHeading(folders, currentFolder)}</h2>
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
        loading={loading}
      />
    </section>
  );
}
