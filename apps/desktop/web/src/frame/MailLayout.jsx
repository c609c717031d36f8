// The main layout under the header: the folder column (on wide windows only),
// the message column and the reader pane, which takes the rest.
import FolderColumn from "../mailbox/FolderColumn.jsx";
import MessageColumn from "../mailbox/MessageColumn.jsx";
import ReaderSlot from "../mailbox/ReaderSlot.jsx";

// `reader(openMessage, mailbox)` renders the reader pane for the open message's
// list row (or null); `mailbox` is useMailbox's state and actions.
export default function MailLayout({
  driftWarning,
  folderState,
  currentFolder,
  onPickFolder,
  onRetryFolders,
  mailbox,
  reader,
}) {
  return (
    <div className="flex min-h-0 flex-1">
      <FolderColumn
        folders={folderState.folders}
        loading={folderState.loading}
        error={folderState.error}
        currentFolder={currentFolder}
        onRetry={onRetryFolders}
        onPick={onPickFolder}
      />
      <MessageColumn
        driftWarning={driftWarning}
        folders={folderState.folders}
        currentFolder={currentFolder}
        onPickFolder={onPickFolder}
        folderError={folderState.error}
        onRetryFolders={onRetryFolders}
        mailbox={mailbox}
      />
      <main aria-label="Reader" className="flex min-w-0 flex-1 flex-col">
        {(reader ?? defaultReader)(mailbox.openMessage, mailbox)}
      </main>
    </div>
  );
}

const defaultReader = (message) => <ReaderSlot message={message} />;
