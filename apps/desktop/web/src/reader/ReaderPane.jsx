// The reader pane: one message with its header, actions, notices, protection
// box, attachments and body.
import { useEffect, useRef, useState } from "react";
import { api, saveFileDialog } from "../lib/api.js";
import { errorText } from "../lib/errors.js";
import {
  ArchiveIcon,
  CopyIcon,
  EditIcon,
  ForwardIcon,
  ReplyAllIcon,
  ReplyIcon,
  StarIcon,
  TrashIcon,
} from "../ui/icons.jsx";
import { StatusBox, buttonClass } from "../ui/parts.jsx";
import AttachmentList from "./AttachmentList.jsx";
import MessageBody from "./MessageBody.jsx";
import ProtectionBox from "./ProtectionBox.jsx";
import { openMessageLink } from "./openLink.js";
import { isDraftFolder, readerDate, showsArchive } from "./protection.js";

export const BLOCKED_IMAGES_TEXT = "Remote images and active content were blocked in this message for your privacy.";
const PERMANENT_DELETE_TEXT = "Permanently deleted — this account has no Trash folder, so it cannot be recovered.";

function ActionButton({ label, icon: Icon, onClick, active = false }) {
  return (
    <button
      type="button"
      className={`${buttonClass.quiet} ${active ? "text-warn-500" : ""}`}
      title={label}
      aria-label={label}
      onClick={onClick}
    >
      <Icon filled={active} />
    </button>
  );
}

function Centred({ children }) {
  return <div className="flex flex-1 items-center justify-center p-6 text-sm text-ink-400">{children}</div>;
}

// `answered` is the open row's \Answered flag (message_get does not carry it), sent
// back unchanged with a star so the server keeps it. `failed`: the highlighted
// message could not be read (the message column says why); nothing is shown.
// `archiveName`: the account's archive mailbox (see useArchiveName), or null.
export default function ReaderPane({
  message,
  loading,
  failed = false,
  answered = false,
  accountId,
  mailbox,
  archiveName = null,
  onCompose,
  onFlagsChanged,
  onActionStarted,
  onMessageGone,
}) {
  const [notice, setNotice] = useState(null);
  const [savingIndex, setSavingIndex] = useState(null);
  const [starred, setStarred] = useState(false);
  // The message on screen now: an answer about an earlier one changes nothing here.
  const shown = useRef(message);
  shown.current = message;

  // A notice belongs to the message it was about.
  useEffect(() => setNotice(null), [message?.uid, accountId, mailbox]);
  useEffect(() => setStarred(message?.flagged === true), [message, message?.flagged]);

  if (loading) return <Centred>Opening message…</Centred>;
  if (!message && failed) return <Centred>This message could not be opened.</Centred>;
  if (!message) return <Centred>Select a message to read it.</Centred>;

  const uidValidity = message.uid_validity ?? null;
  const stillShown = () => shown.current === message;
  const fail = (failure) => stillShown() && setNotice({ text: errorText(failure), failed: true });

  async function toggleStar() {
    const next = !starred;
    setStarred(next);
    try {
      await api.messageSetFlags({
        accountId,
        mailbox,
        uid: message.uid,
        seen: true,
        flagged: next,
        answered,
        expectedUidValidity: uidValidity,
      });
      onFlagsChanged?.(message.uid, { seen: true, flagged: next });
    } catch (failure) {
      if (stillShown()) setStarred(!next);
      fail(failure);
    }
  }

  // The message leaves the folder: the pane turns to its empty state, so the
  // answer goes along with onMessageGone to be shown in the message column.
  function gone(text) {
    if (stillShown()) setNotice({ text, failed: false });
    onMessageGone(message.uid, text);
  }

  async function archive() {
    setNotice(null);
    onActionStarted?.();
    try {
      await api.messageMove({ accountId, mailbox, uid: message.uid, toMailbox: archiveName, expectedUidValidity: uidValidity });
      gone(`Moved to ${archiveName}.`);
    } catch (failure) {
      fail(failure);
    }
  }

  async function remove() {
    setNotice(null);
    onActionStarted?.();
    try {
      const trashed = await api.messageDelete({ accountId, mailbox, uid: message.uid, expectedUidValidity: uidValidity });
      gone(trashed === true ? "Moved to Trash." : PERMANENT_DELETE_TEXT);
    } catch (failure) {
      fail(failure);
    }
  }

  async function saveAttachment(index, filename) {
    setNotice(null);
    try {
      const suggested = await api.attachmentSuggestedName({ name: filename });
      const destination = await saveFileDialog({ defaultPath: suggested });
      if (destination === null || destination === undefined) return;
      setSavingIndex(index);
      const saved = await api.attachmentSave({
        accountId,
        mailbox,
        expectedUidValidity: message.uid_validity ?? 0,
        uid: message.uid,
        index,
        destination,
      });
      if (stillShown()) setNotice({ text: `Saved ${saved}.`, failed: false });
    } catch (failure) {
      fail(failure);
    } finally {
      setSavingIndex(null);
    }
  }

  function copyText() {
    navigator.clipboard?.writeText(message.text ?? "").catch(() => {});
  }

  const onLink = (target) => openMessageLink(target, setNotice);
  const recipients = message.to?.length ? message.to.join(", ") : "(no recipients listed)";
  const encrypted = message.encryption?.body_encrypted === true;

  return (
    <article aria-label="Message" className="flex min-h-0 flex-1 flex-col gap-3 overflow-y-auto p-5 animate-fade-in">
      <h2 className="select-text break-words text-lg font-semibold text-ink-50">{message.subject || "(no subject)"}</h2>
      <div className="flex flex-wrap items-start justify-between gap-3">
        <div className="min-w-0 text-sm">
          <p className="break-words font-medium text-ink-100">{message.from || "(unknown sender)"}</p>
          <p className="break-words text-ink-400">
            to {recipients}
            {message.cc?.length > 0 && ` · cc ${message.cc.join(", ")}`}
          </p>
        </div>
        <div className="flex shrink-0 flex-col items-end gap-1">
          <time className="text-xs text-ink-400">{readerDate(message.date_unix)}</time>
          <div className="flex items-center">
            {isDraftFolder(mailbox) ? (
              <ActionButton label="Edit / Send draft" icon={EditIcon} onClick={() => onCompose("edit_draft", message)} />
            ) : (
              <>
                <ActionButton label="Reply" icon={ReplyIcon} onClick={() => onCompose("reply", message)} />
                <ActionButton label="Reply to all" icon={ReplyAllIcon} onClick={() => onCompose("reply_all", message)} />
                <ActionButton label="Forward" icon={ForwardIcon} onClick={() => onCompose("forward", message)} />
              </>
            )}
            <ActionButton label="Copy message text" icon={CopyIcon} onClick={copyText} />
            <ActionButton label={starred ? "Remove star" : "Star"} icon={StarIcon} active={starred} onClick={toggleStar} />
            {showsArchive(archiveName, mailbox) && (
              <ActionButton label={`Move to ${archiveName}`} icon={ArchiveIcon} onClick={archive} />
            )}
            <ActionButton label="Delete" icon={TrashIcon} onClick={remove} />
          </div>
        </div>
      </div>
      {message.blocked_remote_images && (
        <StatusBox tone="warn" role="status">
          {BLOCKED_IMAGES_TEXT}
        </StatusBox>
      )}
      <ProtectionBox message={message} />
      {message.attachments?.length > 0 && (
        <AttachmentList
          attachments={message.attachments}
          encrypted={encrypted}
          savingIndex={savingIndex}
          onSave={saveAttachment}
        />
      )}
      {notice && (
        <StatusBox tone={notice.failed ? "bad" : "good"} role={notice.failed ? "alert" : "status"} data-testid="reader-notice">
          {notice.text}
        </StatusBox>
      )}
      <MessageBody message={message} onLink={onLink} />
    </article>
  );
}
