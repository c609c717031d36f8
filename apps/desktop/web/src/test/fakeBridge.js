// A stand-in for the shell's invoke bridge: records every call and answers
// from a table of handlers (a value, a function of the arguments, or a
// promise). A command without a handler is refused as the shell refuses it.
import { afterEach } from "vitest";
import { cleanup } from "@testing-library/react";

export function installFakeBridge(handlers = {}) {
  const calls = [];
  const bridge = {
    calls,
    handlers,
    names: () => calls.map((call) => call.cmd),
    argsOf: (cmd) => calls.filter((call) => call.cmd === cmd).map((call) => call.args),
    invoke(cmd, args) {
      calls.push({ cmd, args });
      if (!(cmd in handlers)) return Promise.reject(`Command ${cmd} not found`);
      try {
        const handler = handlers[cmd];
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
