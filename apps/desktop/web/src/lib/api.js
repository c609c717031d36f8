// The command layer: every call of the back end and of the shell's plugins
// goes through invokeCommand and the shell's invoke bridge.

export const SERVER_TIMEOUT_MS = 45_000;
export const SERVER_TIMEOUT_TEXT = "Mail server did not respond. Check the account settings and try Refresh.";

function bridge() {
  const ipc = window.__larkspine_ipc__;
  if (!ipc || typeof ipc.invoke !== "function") throw new Error("The shell bridge is not available.");
  return ipc;
}

// Resolves with the command's result; rejects with its error value unchanged.
export async function invokeCommand(name, args, options) {
  return bridge().invoke(name, args ?? {}, options);
}

// Races a server listing against the time-out. The command is not cancelled;
// its late answer is ignored.
export function withServerTimeout(call) {
  let timer;
  const timeout = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(SERVER_TIMEOUT_TEXT)), SERVER_TIMEOUT_MS);
  });
  return Promise.race([call, timeout]).finally(() => clearTimeout(timer));
}

// An optional argument the caller left out is sent as null.
const orNull = (value) => value ?? null;

export const api = {
  accountsList: () => invokeCommand("accounts_list"),
  applockStatus: () => invokeCommand("applock_status"),
  applockArm: (pin) => invokeCommand("applock_arm", { pin }),
  applockUnlock: (secret, factor) => invokeCommand("applock_unlock", { secret, factor }),
  applockLock: () => invokeCommand("applock_lock"),
  applockDisarm: () => invokeCommand("applock_disarm"),
  applockRecoveryCode: () => invokeCommand("applock_recovery_code"),
  applockReset: () => invokeCommand("applock_reset"),
  settingsGet: () => invokeCommand("settings_get"),
  settingsSet: (settings) => invokeCommand("settings_set", { settings }),
  attachmentSave: (accountId, mailbox, expectedUidValidity, uid, index, destination) =>
    invokeCommand("attachment_save", { accountId, mailbox, expectedUidValidity, uid, index, destination }),
  attachmentSuggestedName: (name) => invokeCommand("attachment_suggested_name", { name }),
  providerPreset: (address) => invokeCommand("provider_preset", { address }),
  accountAdd: (input) => invokeCommand("account_add", { input }),
  accountRemove: (accountId) => invokeCommand("account_remove", { accountId }),
  mailboxesList: (accountId) => withServerTimeout(invokeCommand("mailboxes_list", { accountId })),
  messagesList: (accountId, mailbox, limit) =>
    withServerTimeout(invokeCommand("messages_list", { accountId, mailbox: orNull(mailbox), limit: orNull(limit) })),
  messagesSearch: (accountId, mailbox, query, limit) =>
    withServerTimeout(
      invokeCommand("messages_search", { accountId, mailbox: orNull(mailbox), query, limit: orNull(limit) }),
    ),
  // `expectedUidValidity`: the listed row's, so that a folder recreated on the
  // server is refused instead of another message being read.
  messageGet: (accountId, mailbox, uid, expectedUidValidity) =>
    invokeCommand("message_get", { accountId, mailbox, uid, expectedUidValidity: orNull(expectedUidValidity) }),
  messageSend: (compose) => invokeCommand("message_send", { compose }),
  messageSaveDraft: (compose) => invokeCommand("message_save_draft", { compose }),
  attachmentGet: (accountId, mailbox, expectedUidValidity, uid, index) =>
    invokeCommand("attachment_get", { accountId, mailbox, expectedUidValidity, uid, index }),
  pgpImportPeerKey: (input) => invokeCommand("pgp_import_peer_key", { input }),
  pgpVerifyPeerKey: (input) => invokeCommand("pgp_verify_peer_key", { input }),
  messageDelete: (accountId, mailbox, uid, expectedUidValidity) =>
    invokeCommand("message_delete", { accountId, mailbox, uid, expectedUidValidity: orNull(expectedUidValidity) }),
  messageMove: (accountId, mailbox, uid, toMailbox, expectedUidValidity) =>
    invokeCommand("message_move", {
      accountId,
      mailbox,
      uid,
      toMailbox,
      expectedUidValidity: orNull(expectedUidValidity),
    }),
  mailboxArchiveName: (accountId) => invokeCommand("mailbox_archive_name", { accountId }),
  messageSetFlags: (accountId, mailbox, uid, flags, expectedUidValidity) =>
    invokeCommand("message_set_flags", {
      accountId,
      mailbox,
      uid,
      seen: flags.seen,
      flagged: flags.flagged,
      answered: flags.answered,
      expectedUidValidity: orNull(expectedUidValidity),
    }),
  messagesSetFlagsBulk: (accountId, mailbox, updates, expectedUidValidity) =>
    invokeCommand("messages_set_flags_bulk", { accountId, mailbox, updates, expectedUidValidity }),
  messagesMoveBulk: (accountId, mailbox, uids, toMailbox, expectedUidValidity) =>
    invokeCommand("messages_move_bulk", { accountId, mailbox, uids, toMailbox, expectedUidValidity }),
  messagesDeleteBulk: (accountId, mailbox, uids, expectedUidValidity) =>
    invokeCommand("messages_delete_bulk", { accountId, mailbox, uids, expectedUidValidity }),
  pgpOwnFingerprint: (accountId) => invokeCommand("pgp_own_fingerprint", { accountId }),
};

// The shell's own plugins: the native open and save panels and the opener.
export const openFileDialog = (options) => invokeCommand("dialog.open", { options });
export const saveFileDialog = (options) => invokeCommand("dialog.save", { options });
export const openUrl = (url) => invokeCommand("opener.open_url", { url });
