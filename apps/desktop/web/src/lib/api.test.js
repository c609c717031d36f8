import { afterEach, describe, expect, it, vi } from "vitest";
import { FRONTEND_COMMANDS, SERVER_TIMEOUT_TEXT, api, invokeCommand, openFileDialog, openUrl, saveFileDialog } from "./api.js";
import { errorText, isMailError } from "./errors.js";
import { deferred, installFakeBridge, mailError } from "../test/fakeBridge.js";

// [call, command, arguments exactly as sent (key order and nulls included)]
const CALLS = [
  [() => api.accountsList(), "accounts_list", {}],
  [() => api.applockStatus(), "applock_status", {}],
  [() => api.applockArm({ pin: "135790" }), "applock_arm", { pin: "135790" }],
  [() => api.applockUnlock({ secret: "135790", factor: "pin" }), "applock_unlock", { secret: "135790", factor: "pin" }],
  [() => api.applockLock(), "applock_lock", {}],
  [() => api.applockDisarm(), "applock_disarm", {}],
  [() => api.applockRecoveryCode(), "applock_recovery_code", {}],
  [() => api.applockReset(), "applock_reset", {}],
  [() => api.settingsGet(), "settings_get", {}],
  [() => api.settingsSet({ settings: { a: 1 } }), "settings_set", { settings: { a: 1 } }],
  [
    () => api.attachmentSave({ accountId: "acc", mailbox: "INBOX", expectedUidValidity: 7, uid: 42, index: 1, destination: "/home/ada/Downloads/a.pdf" }),
    "attachment_save",
    { accountId: "acc", mailbox: "INBOX", expectedUidValidity: 7, uid: 42, index: 1, destination: "/home/ada/Downloads/a.pdf" },
  ],
  [() => api.attachmentSuggestedName({ name: "a.pdf" }), "attachment_suggested_name", { name: "a.pdf" }],
  [() => api.providerPreset({ address: "a@b.example" }), "provider_preset", { address: "a@b.example" }],
  [() => api.accountAdd({ input: { x: 1 } }), "account_add", { input: { x: 1 } }],
  [() => api.accountRemove({ accountId: "acc" }), "account_remove", { accountId: "acc" }],
  [() => api.mailboxesList({ accountId: "acc" }), "mailboxes_list", { accountId: "acc" }],
  [() => api.messagesList({ accountId: "acc" }), "messages_list", { accountId: "acc", mailbox: null, limit: null }],
  [() => api.messagesList({ accountId: "acc", mailbox: "Sent", limit: 50 }), "messages_list", { accountId: "acc", mailbox: "Sent", limit: 50 }],
  [
    () => api.messagesSearch({ accountId: "acc", mailbox: undefined, query: "x" }),
    "messages_search",
    { accountId: "acc", mailbox: null, query: "x", limit: null },
  ],
  [
    () => api.messageGet({ accountId: "acc", mailbox: "INBOX", uid: 3 }),
    "message_get",
    { accountId: "acc", mailbox: "INBOX", uid: 3, expectedUidValidity: null },
  ],
  [
    () => api.messageGet({ accountId: "acc", mailbox: "INBOX", uid: 3, expectedUidValidity: 41 }),
    "message_get",
    { accountId: "acc", mailbox: "INBOX", uid: 3, expectedUidValidity: 41 },
  ],
  [() => api.messageSend({ compose: { c: 1 } }), "message_send", { compose: { c: 1 } }],
  [() => api.messageSaveDraft({ compose: { c: 1 } }), "message_save_draft", { compose: { c: 1 } }],
  [
    () => api.attachmentGet({ accountId: "acc", mailbox: "INBOX", expectedUidValidity: 7, uid: 3, index: 0 }),
    "attachment_get",
    { accountId: "acc", mailbox: "INBOX", expectedUidValidity: 7, uid: 3, index: 0 },
  ],
  [() => api.pgpImportPeerKey({ input: { k: 1 } }), "pgp_import_peer_key", { input: { k: 1 } }],
  [() => api.pgpVerifyPeerKey({ input: { k: 1 } }), "pgp_verify_peer_key", { input: { k: 1 } }],
  [
    () => api.messageDelete({ accountId: "acc", mailbox: "INBOX", uid: 3 }),
    "message_delete",
    { accountId: "acc", mailbox: "INBOX", uid: 3, expectedUidValidity: null },
  ],
  [
    () => api.messageRemoveDraft({ accountId: "acc", mailbox: "Drafts", uid: 9, expectedUidValidity: 5 }),
    "message_remove_draft",
    { accountId: "acc", mailbox: "Drafts", uid: 9, expectedUidValidity: 5 },
  ],
  [
    () => api.messageMove({ accountId: "acc", mailbox: "INBOX", uid: 3, toMailbox: "Archive", expectedUidValidity: 7 }),
    "message_move",
    { accountId: "acc", mailbox: "INBOX", uid: 3, toMailbox: "Archive", expectedUidValidity: 7 },
  ],
  [() => api.mailboxArchiveName({ accountId: "acc" }), "mailbox_archive_name", { accountId: "acc" }],
  [
    () => api.messageSetFlags({ accountId: "acc", mailbox: "INBOX", uid: 3, answered: true, flagged: false, seen: true }),
    "message_set_flags",
    { accountId: "acc", mailbox: "INBOX", uid: 3, seen: true, flagged: false, answered: true, expectedUidValidity: null },
  ],
  [
    () => api.messagesSetFlagsBulk({ accountId: "acc", mailbox: "INBOX", updates: [{ uid: 1 }], expectedUidValidity: 7 }),
    "messages_set_flags_bulk",
    { accountId: "acc", mailbox: "INBOX", updates: [{ uid: 1 }], expectedUidValidity: 7 },
  ],
  [
    () => api.messagesMoveBulk({ accountId: "acc", mailbox: "INBOX", uids: [1, 2], toMailbox: "Archive", expectedUidValidity: 7 }),
    "messages_move_bulk",
    { accountId: "acc", mailbox: "INBOX", uids: [1, 2], toMailbox: "Archive", expectedUidValidity: 7 },
  ],
  [
    () => api.messagesDeleteBulk({ accountId: "acc", mailbox: "INBOX", uids: [1], expectedUidValidity: 7 }),
    "messages_delete_bulk",
    { accountId: "acc", mailbox: "INBOX", uids: [1], expectedUidValidity: 7 },
  ],
  [() => api.pgpOwnFingerprint({ accountId: "acc" }), "pgp_own_fingerprint", { accountId: "acc" }],
  [() => openFileDialog({ multiple: true }), "dialog.open", { options: { multiple: true } }],
  [() => saveFileDialog({ defaultPath: "a.pdf" }), "dialog.save", { options: { defaultPath: "a.pdf" } }],
  [() => openUrl("https://example.org/"), "opener.open_url", { url: "https://example.org/" }],
];

describe("the command table", () => {
  it("has one entry for each of the 33 commands the frontend calls", () => {
    expect(Object.keys(api)).toHaveLength(33);
    const sent = new Set(CALLS.map(([, command]) => command).filter((name) => !name.includes(".")));
    expect(sent.size).toBe(33);
  });

  it.each(CALLS)("%#: sends %s with its keys in order", async (call, command, args) => {
    const bridge = installFakeBridge(new Proxy({}, { has: () => true, get: () => "answer" }));
    await expect(call()).resolves.toBe("answer");
    expect(bridge.calls).toHaveLength(1);
    expect(bridge.calls[0].cmd).toBe(command);
    expect(JSON.stringify(bridge.calls[0].args)).toBe(JSON.stringify(args));
  });

  // The numbers that would swap places: each lands under its own key, in the
  // command's order, whatever order the caller wrote them in.
  it.each([
    [
      () => api.messageGet({ expectedUidValidity: 1700000001, uid: 17, mailbox: "INBOX", accountId: "acc" }),
      '{"accountId":"acc","mailbox":"INBOX","uid":17,"expectedUidValidity":1700000001}',
    ],
    [
      () => api.attachmentGet({ index: 2, uid: 17, expectedUidValidity: 1700000001, mailbox: "Drafts", accountId: "acc" }),
      '{"accountId":"acc","mailbox":"Drafts","expectedUidValidity":1700000001,"uid":17,"index":2}',
    ],
    [
      () =>
        api.attachmentSave({ destination: "/tmp/a", index: 0, uid: 17, expectedUidValidity: 9, mailbox: "INBOX", accountId: "acc" }),
      '{"accountId":"acc","mailbox":"INBOX","expectedUidValidity":9,"uid":17,"index":0,"destination":"/tmp/a"}',
    ],
    [
      () => api.messageMove({ expectedUidValidity: 9, toMailbox: "Archive", uid: 17, mailbox: "INBOX", accountId: "acc" }),
      '{"accountId":"acc","mailbox":"INBOX","uid":17,"toMailbox":"Archive","expectedUidValidity":9}',
    ],
    [
      () => api.messagesMoveBulk({ expectedUidValidity: 9, uids: [17, 18], toMailbox: "Archive", mailbox: "INBOX", accountId: "acc" }),
      '{"accountId":"acc","mailbox":"INBOX","uids":[17,18],"toMailbox":"Archive","expectedUidValidity":9}',
    ],
    [
      () => api.messageDelete({ expectedUidValidity: null, uid: 17, mailbox: "INBOX", accountId: "acc" }),
      '{"accountId":"acc","mailbox":"INBOX","uid":17,"expectedUidValidity":null}',
    ],
  ])("%#: sends each number under its own name", async (call, json) => {
    const bridge = installFakeBridge(new Proxy({}, { has: () => true, get: () => "answer" }));
    await call();
    expect(JSON.stringify(bridge.calls[0].args)).toBe(json);
  });

  it.each([
    [
      "a misspelt key",
      () => api.messageGet({ accountId: "acc", mailbox: "INBOX", uid: 3, uidValidity: 41 }),
      "message_get: unknown argument(s) uidValidity",
    ],
    [
      "a required key left out",
      () => api.attachmentGet({ accountId: "acc", mailbox: "INBOX", uid: 3, index: 0 }),
      "attachment_get: missing argument(s) expectedUidValidity",
    ],
    [
      "both",
      () => api.messageMove({ accountId: "acc", mailbox: "INBOX", uid: 3, to: "Archive" }),
      "message_move: unknown argument(s) to; missing argument(s) toMailbox",
    ],
    ["arguments in a row", () => api.messageGet("acc", "INBOX", 3, 41), "message_get: takes one object of named arguments"],
    ["a bare value", () => api.accountRemove("acc"), "account_remove: takes one object of named arguments"],
  ])("refuses %s before anything is sent", async (_, call, text) => {
    const bridge = installFakeBridge(new Proxy({}, { has: () => true, get: () => "answer" }));
    await expect(call()).rejects.toThrow(text);
    expect(bridge.calls).toEqual([]);
  });

  it("passes the error value through unchanged", async () => {
    const refusal = mailError("VaultLocked", "Quillpost is locked. Enter your PIN to continue.");
    installFakeBridge({ accounts_list: () => Promise.reject(refusal) });
    await expect(api.accountsList()).rejects.toBe(refusal);
    // A command the frontend never sends is refused as the shell refuses it.
    await expect(invokeCommand("outbox_list", { accountId: "acc" })).rejects.toBe("Command outbox_list not found");
  });

  it("the tests' fake bridge answers every command the frontend sends and takes no handler for another", async () => {
    installFakeBridge();
    for (const name of FRONTEND_COMMANDS) {
      await invokeCommand(name, {}).catch((failure) => expect(String(failure?.message ?? failure)).not.toMatch(/not found/));
    }
    expect(() => installFakeBridge({ message_delete_draft: null })).toThrow("The frontend sends no command message_delete_draft");
  });

  it("fails without throwing when the bridge is missing", async () => {
    await expect(api.settingsGet()).rejects.toThrow("The shell bridge is not available.");
  });
});

describe("the server time-out", () => {
  afterEach(() => vi.useRealTimers());

  it.each([
    ["mailboxes_list", () => api.mailboxesList({ accountId: "acc" })],
    ["messages_list", () => api.messagesList({ accountId: "acc", mailbox: "INBOX", limit: 50 })],
    ["messages_search", () => api.messagesSearch({ accountId: "acc", mailbox: "INBOX", query: "x", limit: 50 })],
  ])("%s fails with the time-out text after 45 s", async (command, call) => {
    vi.useFakeTimers();
    const late = deferred();
    installFakeBridge({ [command]: () => late.promise });
    let settled = null;
    const outcome = call()
      .then(() => "answered", errorText)
      .then((value) => (settled = value));
    await vi.advanceTimersByTimeAsync(44_999);
    expect(settled).toBeNull();
    await vi.advanceTimersByTimeAsync(1);
    await outcome;
    expect(settled).toBe(SERVER_TIMEOUT_TEXT);
    late.resolve([]); // the late answer is ignored
  });

  it("clears its timer as soon as the call answers", async () => {
    vi.useFakeTimers();
    installFakeBridge({ mailboxes_list: [{ name: "INBOX" }] });
    await expect(api.mailboxesList({ accountId: "acc" })).resolves.toEqual([{ name: "INBOX" }]);
    expect(vi.getTimerCount()).toBe(0);
  });

  it("is not applied to other commands", async () => {
    vi.useFakeTimers();
    installFakeBridge({ account_add: () => new Promise(() => {}) });
    api.accountAdd({ input: {} });
    expect(vi.getTimerCount()).toBe(0);
  });
});

describe("error values", () => {
  const mail = mailError("AuthenticationFailed", "The server refused the login.");
  it.each([
    [mail, true, "The server refused the login."],
    ["invalid args `address` for command `provider_preset`", false, "invalid args `address` for command `provider_preset`"],
    [new Error("thrown"), false, "thrown"],
    [{ message: "object with a message" }, false, "object with a message"],
    [{ code: "X", message: "no hint" }, false, "no hint"],
    [null, false, "null"],
    [42, false, "42"],
  ])("%#", (value, recognised, text) => {
    expect(isMailError(value)).toBe(recognised);
    expect(errorText(value)).toBe(text);
  });
});
