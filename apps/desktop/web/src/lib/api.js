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

// A command taking named arguments: `keys` in the order the bridge gets them;
// a key ending in "?" may be left out (or null) and is then sent as null.
// A key the command does not know, or a required one left out, fails the call
// before anything is sent: two numbers such as `uid` and
// `expectedUidValidity` cannot take each other's place unnoticed.
const commandNames = [];

function command(name, keys = [], { serverTimeout = false } = {}) {
  commandNames.push(name);
  const fields = keys.map((key) => (key.endsWith("?") ? { key: key.slice(0, -1), optional: true } : { key, optional: false }));
  const known = new Set(fields.map(({ key }) => key));
  return (args = {}) => {
    if (typeof args !== "object" || args === null || Array.isArray(args)) {
      return Promise.reject(new Error(`${name}: takes one object of named arguments`));
    }
    const unknown = Object.keys(args).filter((key) => !known.has(key));
    const missing = fields.filter(({ key, optional }) => !optional && !(key in args)).map(({ key }) => key);
    if (unknown.length > 0 || missing.length > 0) {
      const problems = [];
      if (unknown.length > 0) problems.push(`unknown argument(s) ${unknown.join(", ")}`);
      if (missing.length > 0) problems.push(`missing argument(s) ${missing.join(", ")}`);
      return Promise.reject(new Error(`${name}: ${problems.join("; ")}`));
    }
    const payload = {};
    for (const { key, optional } of fields) payload[key] = optional ? (args[key] ?? null) : args[key];
    const call = invokeCommand(name, payload);
    return serverTimeout ? withServerTimeout(call) : call;
  };
}

// Every call takes one object of named arguments, the keys the command takes.
export const api = {
  accountsList: command("accounts_list"),
  applockStatus: command("applock_status"),
  applockArm: command("applock_arm", ["pin"]),
  applockUnlock: command("applock_unlock", ["secret", "factor"]),
  applockLock: command("applock_lock"),
  applockDisarm: command("applock_disarm"),
  applockRecoveryCode: command("applock_recovery_code"),
  applockReset: command("applock_reset"),
  settingsGet: command("settings_get"),
  settingsSet: command("settings_set", ["settings"]),
  attachmentSave: command("attachment_save", ["accountId", "mailbox", "expectedUidValidity", "uid", "index", "destination"]),
  attachmentSuggestedName: command("attachment_suggested_name", ["name"]),
  providerPreset: command("provider_preset", ["address"]),
  accountAdd: command("account_add", ["input"]),
  accountRemove: command("account_remove", ["accountId"]),
  mailboxesList: command("mailboxes_list", ["accountId"], { serverTimeout: true }),
  messagesList: command("messages_list", ["accountId", "mailbox?", "limit?"], { serverTimeout: true }),
  messagesSearch: command("messages_search", ["accountId", "mailbox?", "query", "limit?"], { serverTimeout: true }),
  // `expectedUidValidity`: the listed row's, so that a folder recreated on the
  // server is refused instead of another message being read.
  messageGet: command("message_get", ["accountId", "mailbox", "uid", "expectedUidValidity?"]),
  messageSend: command("message_send", ["compose"]),
  messageSaveDraft: command("message_save_draft", ["compose"]),
  attachmentGet: command("attachment_get", ["accountId", "mailbox", "expectedUidValidity", "uid", "index"]),
  pgpImportPeerKey: command("pgp_import_peer_key", ["input"]),
  pgpVerifyPeerKey: command("pgp_verify_peer_key", ["input"]),
  messageDelete: command("message_delete", ["accountId", "mailbox", "uid", "expectedUidValidity?"]),
  messageRemoveDraft: command("message_remove_draft", ["accountId", "mailbox", "uid", "expectedUidValidity?"]),
  messageMove: command("message_move", ["accountId", "mailbox", "uid", "toMailbox", "expectedUidValidity?"]),
  mailboxArchiveName: command("mailbox_archive_name", ["accountId"]),
  messageSetFlags: command("message_set_flags", [
    "accountId",
    "mailbox",
    "uid",
    "seen",
    "flagged",
    "answered",
    "expectedUidValidity?",
  ]),
  messagesSetFlagsBulk: command("messages_set_flags_bulk", ["accountId", "mailbox", "updates", "expectedUidValidity"]),
  messagesMoveBulk: command("messages_move_bulk", ["accountId", "mailbox", "uids", "toMailbox", "expectedUidValidity"]),
  messagesDeleteBulk: command("messages_delete_bulk", ["accountId", "mailbox", "uids", "expectedUidValidity"]),
  pgpOwnFingerprint: command("pgp_own_fingerprint", ["accountId"]),
};

// The shell's own plugins: the native open and save panels and the opener.
const PLUGIN_COMMANDS = ["dialog.open", "dialog.save", "opener.open_url"];
// Every command the frontend invokes: the one list the tests' fake bridge follows.
export const FRONTEND_COMMANDS = Object.freeze([...commandNames, ...PLUGIN_COMMANDS]);

export const openFileDialog = (options) => invokeCommand("dialog.open", { options });
export const saveFileDialog = (options) => invokeCommand("dialog.save", { options });
export const openUrl = (url) => invokeCommand("opener.open_url", { url });
