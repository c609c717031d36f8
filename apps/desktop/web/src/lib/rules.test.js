// The frame's pure rules: view transitions, current account and folder, the
// drift notice, the preset fill, the account input and the lock's checks.
import { describe, expect, it } from "vitest";
import { EMPTY_FORM, accountSetupInput, presetFill, updateForm } from "./accountForm.js";
import { serverDriftNotice } from "./drift.js";
import { chooseFolder } from "./folders.js";
import { groupRecoveryCode } from "./recoveryCode.js";
import { nextViewState, pickCurrentAccount } from "./viewState.js";
import { pinProblem } from "../lock/AppLockSection.jsx";
import { confirmsReset } from "../lock/LockScreen.jsx";

describe("view transitions", () => {
  it.each([
    ["loading", "lock-closed", "locked"],
    ["loading", "accounts-none", "no-accounts"],
    ["loading", "accounts-some", "ready"],
    ["loading", "startup-failed", "no-accounts"],
    ["locked", "unlocked", "loading"],
    ["no-accounts", "accounts-some", "ready"],
    ["ready", "idle-locked", "locked"],
    ["ready", "lock-closed", "locked"],
    ["ready", "accounts-none", "no-accounts"],
    // Events a state does not know leave it alone.
    ["ready", "accounts-some", "ready"],
    ["locked", "accounts-some", "locked"],
    ["locked", "idle-locked", "locked"],
    ["no-accounts", "idle-locked", "no-accounts"],
  ])("%s + %s -> %s", (from, event, to) => {
    expect(nextViewState(from, event)).toBe(to);
  });
});

describe("current account and folder", () => {
  const accounts = [{ id: "a" }, { id: "b" }];
  it.each([
    [accounts, "b", "b"],
    [accounts, "gone", "a"],
    [accounts, null, "a"],
    [[], "a", null],
  ])("%#", (listed, current, expected) => expect(pickCurrentAccount(listed, current)).toBe(expected));

  const folders = [
    { name: "Archive", special_use: "Archive" },
    { name: "Posteingang", special_use: "Inbox" },
    { name: "Work", special_use: null },
  ];
  it.each([
    [folders, "Work", "Work"],
    [folders, "INBOX", "Posteingang"],
    [[{ name: "A" }, { name: "B" }], "INBOX", "A"],
  ])("%#", (listed, current, expected) => expect(chooseFolder(listed, current)).toBe(expected));
});

describe("server-drift notice", () => {
  const account = { email_address: "ada@gmail.com", imap_host: "imap.old.example" };
  const preset = { has_mailbox: true, imap_host: "imap.gmail.com" };
  it("names both hosts when the preset moved", () => {
    expect(serverDriftNotice(account, preset)).toBe(
      "ada@gmail.com is still set to imap.old.example, but this domain's mail now lives at imap.gmail.com. " +
        "Remove the account and add it again with the current server settings.",
    );
  });
  it.each([
    [account, null],
    [account, { ...preset, has_mailbox: false }],
    [account, { ...preset, imap_host: "" }],
    [{ ...account, imap_host: "imap.gmail.com" }, preset],
    [null, preset],
  ])("%# shows nothing", (who, found) => expect(serverDriftNotice(who, found)).toBeNull());
});

describe("preset fill", () => {
  const gmail = {
    label: "Gmail",
    has_mailbox: true,
    imap_host: "imap.gmail.com",
    imap_port: 993,
    imap_tls: "implicit",
    smtp_host: "smtp.gmail.com",
    smtp_port: 587,
    smtp_tls: "start_tls_required",
  };
  const filled = {
    imapHost: "imap.gmail.com",
    imapPort: "993",
    imapTls: "implicit",
    smtpHost: "smtp.gmail.com",
    smtpPort: "587",
    smtpTls: "start_tls_required",
    filledFromPreset: true,
  };
  it.each([
    ["empty hosts take the preset", EMPTY_FORM, gmail, filled],
    ["filled hosts follow the preset", { ...EMPTY_FORM, ...filled, imapHost: "typed" }, gmail, filled],
    ["the user's own hosts stay", { ...EMPTY_FORM, imapHost: "mine.example" }, gmail, null],
    ["one own host is enough to stay", { ...EMPTY_FORM, smtpHost: "mine.example" }, gmail, null],
    [
      "no preset empties filled hosts only",
      { ...EMPTY_FORM, ...filled, imapPort: "1143" },
      null,
      { imapHost: "", smtpHost: "", filledFromPreset: false },
    ],
    ["no preset leaves own hosts", { ...EMPTY_FORM, imapHost: "mine.example" }, null, null],
    ["a preset without a mailbox fills nothing", EMPTY_FORM, { ...gmail, has_mailbox: false }, null],
  ])("%s", (_, form, preset, changes) => {
    expect(presetFill(form, preset)).toEqual(changes);
  });
});

describe("form updates", () => {
  const gmail = {
    has_mailbox: true,
    imap_host: "imap.g",
    imap_port: 993,
    imap_tls: "implicit",
    smtp_host: "smtp.g",
    smtp_port: 465,
    smtp_tls: "implicit",
  };
  it("fills when the preset arrives, keeps a port edit, and keeps the hosts at the preset's", () => {
    const filled = updateForm(EMPTY_FORM, { preset: gmail });
    expect(filled).toMatchObject({ imapHost: "imap.g", smtpHost: "smtp.g", filledFromPreset: true });
    const portEdited = updateForm(filled, { imapPort: "1993" });
    expect(portEdited.imapPort).toBe("1993");
    expect(updateForm(portEdited, { imapHost: "typed" })).toMatchObject({ imapHost: "imap.g", imapPort: "993" });
    expect(updateForm(filled, { preset: null })).toMatchObject({ imapHost: "", smtpHost: "", filledFromPreset: false });
  });
});

describe("account set-up input", () => {
  it("trims, falls back to the address for the name, keeps the password", () => {
    const input = accountSetupInput({
      ...EMPTY_FORM,
      name: "  ",
      email: " ada@example.org ",
      password: " pass word ",
      username: " ada ",
      imapHost: " imap.example.org ",
      imapPort: "",
      smtpHost: "smtp.example.org",
      smtpPort: "587",
      smtpTls: "start_tls_required",
    });
    expect(JSON.stringify(input)).toBe(
      JSON.stringify({
        display_name: "ada@example.org",
        email_address: "ada@example.org",
        imap_host: "imap.example.org",
        imap_port: 0,
        imap_tls: "implicit",
        smtp_host: "smtp.example.org",
        smtp_port: 587,
        smtp_tls: "start_tls_required",
        username: "ada",
        password: " pass word ",
      }),
    );
  });
});

describe("app lock checks", () => {
  it.each([
    ["12345", "12345", "Use at least 6 characters."],
    ["123456", "123457", "The two entries do not match."],
    ["123456", "123456", null],
    ["      ", "      ", null],
  ])("PIN %j / %j", (pin, repeated, problem) => expect(pinProblem(pin, repeated)).toBe(problem));

  it.each([
    ["ERASE", true],
    ["  erase ", true],
    ["erases", false],
    ["", false],
  ])("confirmation %j", (typed, ok) => expect(confirmsReset(typed)).toBe(ok));

  it.each([
    ["ABCDEFGHJKMNPQRSTVWX", "ABCDE-FGHJK-MNPQR-STVWX"],
    ["ABCDEFG", "ABCDE-FG"],
    ["ABCDE", "ABCDE"],
  ])("recovery code %s", (code, shown) => expect(groupRecoveryCode(code)).toBe(shown));
});
