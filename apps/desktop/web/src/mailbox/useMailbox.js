// The message column's state in MailApp: the list with its loader, the
// selection, the search text, the open message and the bulk actions.
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { api } from "../lib/api.js";
import {
  applyFlagUpdates,
  bulkTargets,
  deletedText,
  flagUpdates,
  movedText,
  rowsAfterDelete,
  toggled,
  updatedText,
} from "../lib/bulk.js";
import { errorText } from "../lib/errors.js";
import { createMessageLoader } from "../lib/messageLoader.js";

const NONE = new Set();

// `archiveName`: the account's archive mailbox (see useArchiveName), or null.
export default function useMailbox({ accountId, currentFolder, archiveName }) {
  const [messages, setMessages] = useState([]);
  const [loading, setLoading] = useState(false);
  const [error, setError] = useState(null);
  const [status, setStatus] = useState(null);
  const [selection, setSelection] = useState(NONE);
  const [busy, setBusy] = useState(false);
  const [searchText, setSearchText] = useState("");
  const [openUid, setOpenUid] = useState(null);
  // Why the open message could not be shown (set by the reader, which clears
  // it when it opens or closes a message).
  const [openError, setOpenError] = useState(null);

  const loader = useMemo(
    () =>
      createMessageLoader(
        { list: api.messagesList, search: api.messagesSearch },
        {
          begin: (shownError) => {
            setError(shownError);
            setStatus(null);
            setSelection(NONE);
            setOpenUid(null);
          },
          setMessages,
          setError,
          setLoading,
        },
      ),
    [],
  );

  // Every change of account, folder or search text lists again; a change of
  // the search text alone waits for the typing to pause.
  const where = useRef({ accountId, currentFolder, searchText });
  const reload = useCallback(
    (options = {}) => {
      const { accountId: account, currentFolder: mailbox, searchText: text } = where.current;
      if (!account) {
        loader.cancel();
        return;
      }
      loader.load({ accountId: account, mailbox, searchText: text, ...options });
    },
    [loader],
  );
  useEffect(() => {
    const before = where.current;
    const typed =
      before.accountId === accountId && before.currentFolder === currentFolder && before.searchText !== searchText;
    where.current = { accountId, currentFolder, searchText };
    reload({ typed });
  }, [accountId, currentFolder, searchText, reload]);
  useEffect(() => () => loader.cancel(), [loader]);

  const archiveTarget = archiveName !== null && archiveName !== currentFolder ? archiveName : null;

  // Runs one bulk action on the ticked rows. `change` sends the command and
  // returns the list update for its answer; an answer that arrives after the
  // list was loaded again is not applied to the new rows.
  async function runBulk(change, { listAgainOnFailure = true } = {}) {
    const targets = bulkTargets(messages, selection);
    if (targets.length === 0) return;
    const listed = loader.current();
    const { accountId: account, currentFolder: mailbox } = where.current;
    setBusy(true);
    setError(null);
    setStatus(null);
    try {
      const apply = await change(account, mailbox, targets);
      if (loader.current() !== listed) return;
      apply();
      setSelection(NONE);
    } catch (failure) {
      if (loader.current() !== listed) return;
      // A failed flag change or move stops at the first failing message, after
      // changing the ones before it: list again so the rows show what the
      // server holds, keeping the error. A delete reports its skipped messages
      // in its answer, so its failure leaves the rows and the selection.
      if (listAgainOnFailure) reload({ error: errorText(failure) });
      else setError(errorText(failure));
    } finally {
      setBusy(false);
    }
  }

  const flags = (action) =>
    runBulk(async (account, mailbox, targets) => {
      const updates = flagUpdates(targets, action);
      const count = await api.messagesSetFlagsBulk({
        accountId: account,
        mailbox,
        updates,
        expectedUidValidity: targets[0].uid_validity,
      });
      return () => {
        setMessages((rows) => applyFlagUpdates(rows, updates));
        setStatus({ tone: "good", text: updatedText(count) });
      };
    });

  const removeRows = (uids, kept = []) => {
    const gone = new Set(uids.filter((uid) => !kept.includes(uid)));
    setMessages((rows) => rowsAfterDelete(rows, new Set(uids), kept));
    setOpenUid((uid) => (gone.has(uid) ? null : uid));
  };

  // Deletes one listed message (the list's Delete key): the row leaves the
  // list, closing it when it was open, and the status says where it went.
  async function deleteOne(row) {
    const listed = loader.current();
    const { accountId: account, currentFolder: mailbox } = where.current;
    setError(null);
    setStatus(null);
    try {
      const trashed = await api.messageDelete({
        accountId: account,
        mailbox,
        uid: row.uid,
        expectedUidValidity: row.uid_validity ?? null,
      });
      if (loader.current() !== listed) return;
      removeRows([row.uid]);
      setSelection((current) => toggled(current, row.uid, false));
      setStatus({ tone: "good", text: deletedText({ changed: 1, recoverable: trashed === true }) });
    } catch (failure) {
      if (loader.current() === listed) setError(errorText(failure));
    }
  }

  const bulk = {
    read: () => flags("read"),
    unread: () => flags("unread"),
    star: () => flags("star"),
    unstar: () => flags("unstar"),
    archive: () =>
      archiveTarget &&
      runBulk(async (account, mailbox, targets) => {
        const uids = targets.map((message) => message.uid);
        const count = await api.messagesMoveBulk({
          accountId: account,
          mailbox,
          uids,
          toMailbox: archiveTarget,
          expectedUidValidity: targets[0].uid_validity,
        });
        return () => {
          removeRows(uids);
          setStatus({ tone: "good", text: movedText(count) });
        };
      }),
    delete: () =>
      runBulk(async (account, mailbox, targets) => {
        const uids = targets.map((message) => message.uid);
        const result = await api.messagesDeleteBulk({
          accountId: account,
          mailbox,
          uids,
          expectedUidValidity: targets[0].uid_validity,
        });
        const failed = Array.isArray(result.failed) ? result.failed : [];
        return () => {
          removeRows(uids, failed);
          setStatus({ tone: failed.length > 0 ? "warn" : "good", text: deletedText({ ...result, failed }) });
        };
      }, { listAgainOnFailure: false }),
    clear: () => setSelection(NONE),
  };

  return {
    state: { messages, loading, error, openError, status, selection, busy, searchText, openUid },
    openMessage: messages.find((message) => message.uid === openUid) ?? null,
    archiveTarget,
    bulk,
    reload,
    deleteOne,
    setSearchText,
    open: setOpenUid,
    toggle: useCallback((uid, ticked) => setSelection((current) => toggled(current, uid, ticked)), []),
    selectAll: (ticked) => setSelection(ticked ? new Set(messages.map((message) => message.uid)) : NONE),
    // For the reader pane: close the open message, change one listed row (its
    // flags after it was read or changed), or take a row out of the list.
    close: () => setOpenUid(null),
    // The open message could not be read: its error shows in the message column.
    openFailed: setOpenError,
    patchRow: (uid, fields) =>
      setMessages((rows) => rows.map((row) => (row.uid === uid ? { ...row, ...fields } : row))),
    // A reader action on the open message starts: the strips of an earlier
    // action go, so they are not taken for this one's answer.
    actionStarted: () => {
      setError(null);
      setStatus(null);
    },
    // The open message left the folder (moved or deleted from the reader):
    // its row goes, and `text`, the action's answer, shows in the status strip
    // (the reader turns to its empty state).
    dropRow: (uid, text) => {
      removeRows([uid]);
      if (text) setStatus({ tone: "good", text });
    },
    // A change of folder closes the open message and clears the selection at once.
    leaveFolder: () => {
      setOpenUid(null);
      setSelection(NONE);
    },
  };
}
