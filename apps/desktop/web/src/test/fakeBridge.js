// A stand-in for the shell's invoke bridge: records every call and answers
// from a table of handlers (a value, a function of the arguments, or a
// promise). It follows the commands the frontend sends (FRONTEND_COMMANDS):
// a command the test gives no handler for gets the answer of a back end that
// holds nothing and did every change asked (ANSWERS below), or, where no
// answer is neutral, a refusal that names the missing handler. A command the
// frontend never sends is refused as the shell refuses it, and a handler for
// one fails the test at once.
import { afterEach } from "vitest";
import { cleanup } from "@testing-library/react";
import { FRONTEND_COMMANDS } from "../lib/api.js";

const known = new Set(FRONTEND_COMMANDS);
const needsHandler = (cmd) => () => Promise.reject(new Error(`The test gave the fake bridge no answer for ${cmd}`));

export function installFakeBridge(handlers = {}) {
  const strangers = Object.keys(handlers).filter((cmd) => !known.has(cmd));
  if (strangers.length > 0) throw new Error(`The frontend sends no command ${strangers.join(", ")}`);
  const calls = [];
  const bridge = {
    calls,
    handlers,
    names: () => calls.map((call) => call.cmd),
    argsOf: (cmd) => calls.filter((call) => call.cmd === cmd).map((call) => call.args),
    invoke(cmd, args) {
      calls.push({ cmd, args });
      if (!known.has(cmd)) return Promise.reject(`Command ${cmd} not found`);
      try {
        const handler = cmd in handlers ? handlers[cmd] : ANSWERS[cmd];
        return Promise.resolve(typeof handler === "function" ? handler(args) : handler);
      } catch (error) {
        return Promise.reject(error);
      }
    },
  };
  window.__larkspine_ipc__ = bridge;
  return bridge;
}

// A promise with its resolve and reject at hand, for answers that arrive late.
export function deferred() {
  let resolve;
  let reject;
  const promise = new Promise((ok, fail) => {
    resolve = ok;
    reject = fail;
  });
  return { promise, resolve, reject };
}

export const mailError = (code, message) => ({
  code,
  correlation_id: "00000000-0000-4000-8000-000000000000",
  diagnostic: null,
  message,
  recommended_action: "Try again.",
  retryable: "Never",
  severity: "Error",
});

export const SETTINGS = {
  new_mail_notifications: true,
  show_account_in_notifications: false,
  background_sync_enabled: false,
  sync_interval_secs: 300,
  message_fetch_limit: 50,
  auto_lock_after_secs: 900,
};

export const ACCOUNT = {
  id: "5b0c8e8e-2c59-4b8e-9d6e-6a1f3f7b2a10",
  display_name: "Ada",
  email_address: "ada@example.org",
  imap_host: "imap.example.org",
  imap_port: 993,
  imap_tls: "implicit",
  smtp_host: "smtp.example.org",
  smtp_port: 465,
  smtp_tls: "implicit",
  username: "ada@example.org",
};

afterEach(() => {
  cleanup();
  delete window.__larkspine_ipc__;
});

// A message list row as messages_list answers it; `fields` override.
export const summary = (uid, fields = {}) => ({
  uid,
  uid_validity: 41,
  from: `Sender ${uid}`,
  subject: `Subject ${uid}`,
  date_unix: 1700000000,
  seen: true,
  flagged: false,
  answered: false,
  has_attachments: false,
  unreadable: false,
  ...fields,
});

// The answer of every command the frontend sends when a test gives none.
const ANSWERS = {
  accounts_list: [],
  applock_status: { armed: false, unlocked: true },
  applock_arm: needsHandler("applock_arm"),
  applock_unlock: null,
  applock_lock: null,
  applock_disarm: null,
  applock_recovery_code: needsHandler("applock_recovery_code"),
  applock_reset: null,
  settings_get: SETTINGS,
  settings_set: ({ settings }) => settings,
  attachment_save: null,
  attachment_suggested_name: ({ name }) => name,
  provider_preset: null,
  account_add: needsHandler("account_add"),
  account_remove: null,
  mailboxes_list: [],
  messages_list: [],
  messages_search: [],
  message_get: needsHandler("message_get"),
  message_send: needsHandler("message_send"),
  message_save_draft: needsHandler("message_save_draft"),
  attachment_get: needsHandler("attachment_get"),
  pgp_import_peer_key: needsHandler("pgp_import_peer_key"),
  pgp_verify_peer_key: needsHandler("pgp_verify_peer_key"),
  message_delete: true,
  message_remove_draft: null,
  message_move: null,
  mailbox_archive_name: null,
  message_set_flags: null,
  messages_set_flags_bulk: ({ updates }) => updates.length,
  messages_move_bulk: ({ uids }) => uids.length,
  messages_delete_bulk: ({ uids }) => ({ changed: uids.length, recoverable: true, failed: [] }),
  pgp_own_fingerprint: null,
  "dialog.open": null,
  "dialog.save": null,
  "opener.open_url": null,
};
const unanswered = FRONTEND_COMMANDS.filter((cmd) => !(cmd in ANSWERS));
const unsent = Object.keys(ANSWERS).filter((cmd) => !known.has(cmd));
if (unanswered.length > 0 || unsent.length > 0) {
  throw new Error(`The fake bridge's answers do not follow the frontend's commands: ${[...unanswered, ...unsent].join(", ")}`);
}
