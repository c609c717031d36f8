// The top-level view: start-up, the four view states, the idle auto-lock,
// the current account with its folders and drift notice, and the dialogs.
import { useCallback, useEffect, useMemo, useReducer, useRef, useState } from "react";
import AccountsDialog from "../accounts/AccountsDialog.jsx";
import AddAccountForm from "../accounts/AddAccountForm.jsx";
import ComposeDialog from "../compose/ComposeDialog.jsx";
import { useCompose } from "../compose/useCompose.js";
import KeysDialog from "../keys/KeysDialog.jsx";
import { api } from "../lib/api.js";
import { serverDriftNotice } from "../lib/drift.js";
import { createFolderLoader } from "../lib/folders.js";
import { startIdleLock } from "../lib/idleLock.js";
import { nextViewState, pickCurrentAccount } from "../lib/viewState.js";
import LockScreen from "../lock/LockScreen.jsx";
import ReaderPane from "../reader/ReaderPane.jsx";
import { useReader } from "../reader/useReader.js";
import useArchiveName from "../mailbox/useArchiveName.js";
import useMailbox from "../mailbox/useMailbox.js";
import SettingsDialog from "../settings/SettingsDialog.jsx";
import { modalOpen } from "../ui/modal.js";
import Header from "./Header.jsx";
import MailLayout from "./MailLayout.jsx";

export default function MailApp() {
  const [view, dispatch] = useReducer(nextViewState, "loading");
  const [accounts, setAccounts] = useState([]);
  const [currentAccount, setCurrentAccount] = useState(null);
  const [folders, setFolders] = useState([]);
  const [foldersLoading, setFoldersLoading] = useState(false);
  const [folderError, setFolderError] = useState(null);
  const [currentFolder, setCurrentFolder] = useState("INBOX");
  const [driftWarning, setDriftWarning] = useState(null);
  // A new current account starts from INBOX with no folders, in the same render,
  // so the message list never asks the new account for the old account's folder.
  const [folderAccount, setFolderAccount] = useState(null);
  if (folderAccount !== currentAccount) {
    setFolderAccount(currentAccount);
    setFolders([]);
    setFolderError(null);
    setCurrentFolder("INBOX");
  }
  // Which dialogs are open survives a lock; their contents do not.
  const [accountsOpen, setAccountsOpen] = useState(false);
  const [settingsOpen, setSettingsOpen] = useState(false);
  const [keysOpen, setKeysOpen] = useState(false);

  const folderLoader = useMemo(
    () =>
      createFolderLoader(api.mailboxesList, {
        setLoading: setFoldersLoading,
        setError: setFolderError,
        setFolders,
        setCurrentFolder,
      }),
    [],
  );

  const loadAccounts = useCallback(async () => {
    const listed = await api.accountsList();
    setAccounts(listed);
    setCurrentAccount((current) => pickCurrentAccount(listed, current));
    dispatch(listed.length === 0 ? "accounts-none" : "accounts-some");
  }, []);

  const startUp = useCallback(
    async ({ logFailure }) => {
      try {
        const status = await api.applockStatus();
        if (status.armed && !status.unlocked) {
          dispatch("lock-closed");
          return;
        }
        await loadAccounts();
      } catch (error) {
        if (logFailure) console.error("failed to start", error);
        dispatch("startup-failed");
      }
    },
    [loadAccounts],
  );

  const started = useRef(false);
  useEffect(() => {
    if (started.current) return;
    started.current = true;
    startUp({ logFailure: true });
  }, [startUp]);

  // The idle auto-lock runs only while the main layout is shown.
  useEffect(() => {
    if (view !== "ready") return undefined;
    return startIdleLock({ api, target: window, onLocked: () => dispatch("idle-locked") });
  }, [view]);

  // A new current account: its folders.
  useEffect(() => {
    folderLoader.cancel();
    if (currentAccount) folderLoader.load(currentAccount);
  }, [currentAccount, folderLoader]);

  // The bulk bar and the reader archive to the one mailbox the back end names,
  // asked again when the main layout comes back after a lock.
  const archiveName = useArchiveName(view === "ready" ? currentAccount : null, folders);
  const mailbox = useMailbox({ accountId: currentAccount, currentFolder, archiveName });

  // The drift notice of the current account; a reply for an earlier account is dropped.
  const account = accounts.find((entry) => entry.id === currentAccount) ?? null;
  const driftRequest = useRef(0);
  useEffect(() => {
    const request = ++driftRequest.current;
    setDriftWarning(null);
    if (!account) return;
    api.providerPreset({ address: account.email_address }).then(
      (preset) => request === driftRequest.current && setDriftWarning(serverDriftNotice(account, preset)),
      () => {},
    );
    // Asked again only when the account itself changes, not on every listing.
  }, [currentAccount, account?.email_address, account?.imap_host]);

  // --- reader and compose ---
  // The open message (message_get of the latest click wins) and the compose
  // dialog with its state store, both kept across a lock.
  const { patchRow, dropRow, reload: reloadList } = mailbox;
  const reader = useReader({
    accountId: currentAccount,
    mailbox: currentFolder,
    onOpened: (uid) => patchRow(uid, { seen: true }),
    onError: mailbox.openFailed,
  });
  const compose = useCompose({ accountId: currentAccount, folder: currentFolder, ownAddress: account?.email_address });
  // A row opened in the list opens in the reader, with the UIDVALIDITY the
  // row was listed with; a closed row closes it. A new list alone reopens nothing.
  const openUid = mailbox.state.openUid;
  const openRowValidity = useRef(null);
  openRowValidity.current = mailbox.openMessage?.uid_validity ?? null;
  const { open: openInReader, close: closeReader } = reader;
  useEffect(() => {
    if (openUid === null) closeReader();
    else openInReader(openUid, openRowValidity.current);
  }, [openUid, openInReader, closeReader]);
  const onMessageGone = useCallback((uid, text) => dropRow(uid, text), [dropRow]);
  // Ctrl+N opens a new message while no dialog is open.
  const { openNew } = compose;
  useEffect(() => {
    if (view !== "ready") return undefined;
    const onKey = (event) => {
      if (!(event.ctrlKey || event.metaKey) || event.altKey || event.shiftKey) return;
      if (event.key.toLowerCase() !== "n" || modalOpen()) return;
      event.preventDefault();
      openNew();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [view, openNew]);
  const onSent = useCallback(() => reloadList(), [reloadList]);
  // --- end reader and compose ---

  const onLockChanged = useCallback(async () => {
    try {
      const status = await api.applockStatus();
      if (status.armed && !status.unlocked) {
        setSettingsOpen(false);
        dispatch("lock-closed");
      }
    } catch {
      // The app stays as it is; the next action shows what the back end says.
    }
  }, []);

  const onUnlocked = useCallback(async () => {
    dispatch("unlocked");
    await startUp({ logFailure: false });
  }, [startUp]);

  if (view === "loading") {
    return <div className="flex h-full items-center justify-center text-sm text-ink-400">Loading…</div>;
  }
  if (view === "locked") return <LockScreen onUnlocked={onUnlocked} />;
  if (view === "no-accounts") {
    return (
      <div className="flex h-full justify-center overflow-y-auto p-6 animate-fade-in">
        <div className="my-auto w-full max-w-2xl rounded-lg border border-ink-800 bg-ink-900 p-6 shadow-2xl">
          <AddAccountForm onAdded={loadAccounts} />
        </div>
      </div>
    );
  }

  return (
    <div className="flex h-full flex-col animate-fade-in">
      <Header
        accounts={accounts}
        currentAccount={currentAccount}
        onAccountChange={setCurrentAccount}
        actions={{
          refresh: () => {
            if (!currentAccount) return;
            folderLoader.load(currentAccount);
            mailbox.reload();
          },
          accounts: () => setAccountsOpen(true),
          settings: () => setSettingsOpen(true),
          keys: () => setKeysOpen(true),
          compose: compose.openNew,
        }}
      />
      <MailLayout
        driftWarning={driftWarning}
        folderState={{ folders, loading: foldersLoading, error: folderError }}
        currentFolder={currentFolder}
        onPickFolder={(name) => {
          mailbox.leaveFolder();
          setCurrentFolder(name);
        }}
        onRetryFolders={() => currentAccount && folderLoader.load(currentAccount)}
        mailbox={mailbox}
        reader={(openRow) => (
          <ReaderPane
            message={openRow && reader.message?.uid === openRow.uid ? reader.message : null}
            loading={openRow !== null && reader.opening}
            failed={openRow !== null && reader.error !== null}
            answered={openRow?.answered === true}
            accountId={currentAccount}
            mailbox={currentFolder}
            archiveName={archiveName}
            onCompose={compose.openFor}
            onFlagsChanged={mailbox.patchRow}
            onActionStarted={mailbox.actionStarted}
            onMessageGone={onMessageGone}
          />
        )}
      />
      {accountsOpen && (
        <AccountsDialog accounts={accounts} onChanged={loadAccounts} onClose={() => setAccountsOpen(false)} />
      )}
      {settingsOpen && <SettingsDialog onClose={() => setSettingsOpen(false)} onLockChanged={onLockChanged} />}
      {compose.session && (
        <ComposeDialog
          key={compose.session.serial}
          store={compose.session.store}
          {...compose.session.props}
          onSent={onSent}
          onClose={compose.close}
        />
      )}
      {keysOpen && <KeysDialog accountId={currentAccount} onClose={() => setKeysOpen(false)} />}
    </div>
  );
}
