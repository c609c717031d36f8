// The selection of the message list and the bulk actions' updates and texts.

// The listed messages whose uid is selected, in list order.
export function bulkTargets(messages, selection) {
  return messages.filter((message) => selection.has(message.uid));
}

export function toggled(selection, uid, ticked) {
  const next = new Set(selection);
  if (ticked) next.add(uid);
  else next.delete(uid);
  return next;
}

// True when the list is not empty and every listed message is selected.
export function allSelected(messages, selection) {
  return messages.length > 0 && messages.every((message) => selection.has(message.uid));
}

// One BulkFlagsInput per target. The flag the action names is set; the others
// keep the row's values, \Answered included, so the server keeps them too.
export function flagUpdates(targets, action) {
  return targets.map((message) => ({
    uid: message.uid,
    seen: action === "read" ? true : action === "unread" ? false : message.seen,
    flagged: action === "star" ? true : action === "unstar" ? false : message.flagged,
    answered: message.answered,
  }));
}

export function applyFlagUpdates(messages, updates) {
  const byUid = new Map(updates.map((update) => [update.uid, update]));
  return messages.map((message) => {
    const update = byUid.get(message.uid);
    return update ? { ...message, seen: update.seen, flagged: update.flagged } : message;
  });
}

const messagesWord = (count) => `${count} ${count === 1 ? "message" : "messages"}`;

export const updatedText = (count) => `${messagesWord(count)} updated.`;
export const movedText = (count) => `${messagesWord(count)} moved.`;

// The delete answer's `failed` lists the UIDs the server kept; they stay listed.
export function deletedText({ changed, recoverable, failed = [] }) {
  const done = recoverable
    ? `${messagesWord(changed)} moved to Trash.`
    : `${messagesWord(changed)} permanently deleted; this account has no Trash folder.`;
  return failed.length > 0 ? `${done} ${failed.length} could not be deleted.` : done;
}

// The rows left after a bulk delete: the unselected ones and those that failed.
export function rowsAfterDelete(messages, selection, failed = []) {
  const kept = new Set(failed);
  return messages.filter((message) => !selection.has(message.uid) || kept.has(message.uid));
}
