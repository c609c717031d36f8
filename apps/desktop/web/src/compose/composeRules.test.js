import { describe, expect, it } from "vitest";
import {
  addPaths,
  base64Size,
  blockReason,
  composeInput,
  everyoneAccepted,
  failedAttachment,
  needsSendDecision,
  pathLabel,
  reportLines,
} from "./composeRules.js";
import { mailError } from "../test/fakeBridge.js";

const FAILED = [{ filename: "a.pdf" }, { filename: "b.png" }];

describe("blockReason", () => {
  it.each([
    ["nothing wrong", {}, null],
    [
      "failed attachments listed",
      { failedAttachments: FAILED, failedRemoved: true, hasUnsupportedContent: true },
      "Failed to load draft attachment(s): a.pdf, b.png. Saving and sending are blocked to prevent data loss.",
    ],
    [
      "a failed attachment was removed",
      { failedRemoved: true, hasUnsupportedContent: true, unsupportedContentReason: "r" },
      "Draft attachments could not be loaded. Removing failed items does not recover missing data. Saving and sending remain blocked to preserve the original draft.",
    ],
    ["unsupported content with its reason", { hasUnsupportedContent: true, unsupportedContentReason: "r" }, "r"],
    [
      "unsupported content without a reason",
      { hasUnsupportedContent: true },
      "This draft contains incomplete or unsupported content. Saving and sending are blocked to prevent data loss.",
    ],
  ])("%s", (_, state, reason) => {
    expect(blockReason({ failedAttachments: [], failedRemoved: false, hasUnsupportedContent: false, ...state })).toBe(
      reason,
    );
  });
});

describe("composeInput", () => {
  const STATE = {
    accountId: "acc",
    to: "a@example.org",
    cc: "",
    bcc: "",
    subject: "s",
    body: "text",
    initialBody: "text",
    initialBodyHtml: "<p>text</p>",
    protection: "required",
    paths: ["/tmp/x"],
    loaded: [{ filename: "k", mime_type: "text/plain", bytes: "aGk=", inline: false, content_id: null }],
    draftIdentity: { mailbox: "Drafts", uid_validity: 5, uid: 9 },
  };

  it("sends the keys in order and the draft's HTML while the text is unchanged", () => {
    const input = composeInput(STATE, null);
    expect(Object.keys(input)).toEqual([
      "account_id",
      "to",
      "cc",
      "bcc",
      "subject",
      "body_text",
      "body_html",
      "encryption",
      "attachment_paths",
      "existing_attachments",
      "previous_draft",
      "has_unsupported_content",
      "unsupported_content_reason",
    ]);
    expect(input.body_html).toBe("<p>text</p>");
    expect(input.existing_attachments[0].bytes).toBe("aGk=");
    expect(input).toMatchObject({ has_unsupported_content: false, unsupported_content_reason: null });
  });

  it("drops the HTML once the text was edited and carries a block reason", () => {
    const input = composeInput({ ...STATE, body: "text!", draftIdentity: null }, "why");
    expect(input).toMatchObject({
      body_html: null,
      previous_draft: null,
      has_unsupported_content: true,
      unsupported_content_reason: "why",
    });
  });
});

describe("attachments", () => {
  it.each([
    [["/a"], null, ["/a"]],
    [["/a"], "/b", ["/a", "/b"]],
    [["/a"], ["/b", "/a", "/c", "/b"], ["/a", "/b", "/c"]],
  ])("addPaths(%j, %j)", (paths, chosen, expected) => {
    expect(addPaths(paths, chosen)).toEqual(expected);
  });

  it.each([
    ["/home/ada/report.pdf", "report.pdf"],
    ["C:\\Users\\ada\\x.txt", "x.txt"],
    ["/home/ada/", "Attachment"],
    ["", "Attachment"],
  ])("pathLabel(%j) → %j", (path, label) => {
    expect(pathLabel(path)).toBe(label);
  });

  it.each([
    ["", 0],
    ["aA==", 1],
    ["aGk=", 2],
    ["aGk6", 3],
    [btoa("x".repeat(4096)), 4096],
    ["aGk6\naGk6", 6],
  ])("base64Size(%j) → %i", (text, size) => {
    expect(base64Size(text)).toBe(size);
  });

  it.each([
    [1, { filename: "a.pdf", mime_type: "application/pdf", size_bytes: 5 }, { message: "gone" }, {
      index: 1,
      filename: "a.pdf",
      mime_type: "application/pdf",
      size_bytes: 5,
      error: "gone",
    }],
    [0, {}, "Command attachment_get not found", {
      index: 0,
      filename: "attachment #1",
      mime_type: "application/octet-stream",
      size_bytes: 0,
      error: "Command attachment_get not found",
    }],
    [2, undefined, undefined, { filename: "attachment #3", error: "Failed to download attachment" }],
  ])("failedAttachment %#", (index, info, error, expected) => {
    expect(failedAttachment(index, info, error)).toMatchObject(expected);
  });
});

describe("send report", () => {
  const report = (data_accepted, recipients, encryption = {}) => ({
    data_accepted,
    sent_copy_saved: data_accepted,
    recipients,
    encryption,
    warnings: ["not shown"],
  });
  const ok = { recipient: "a@example.org", accepted: true, code: 250, detail: null };
  const refused = { recipient: "b@example.org", accepted: false, code: 550, detail: "no such user" };

  it.each([
    [report(true, [ok], { body_encrypted: true, signature: "Valid" }), true, [
      "Message accepted by the server.",
      "PGP: encrypted",
      "Sent copy saved to the provider.",
      "a@example.org: accepted",
    ]],
    [report(true, [ok, refused], { body_encrypted: false, signature: "Valid" }), false, [
      "Message accepted by the server.",
      "PGP: signed",
      "Sent copy saved to the provider.",
      "a@example.org: accepted",
      "b@example.org: rejected (550) — no such user",
    ]],
    [report(false, [{ recipient: "c@example.org", accepted: false, code: null, detail: null }]), false, [
      "The server did not accept the message.",
      "PGP: not encrypted",
      "No Sent copy was saved.",
      "c@example.org: rejected",
    ]],
  ])("%#", (sent, all, lines) => {
    expect(everyoneAccepted(sent)).toBe(all);
    expect(reportLines(sent)).toEqual(lines);
  });
});

describe("needsSendDecision", () => {
  const unresolved = "the send decision is unresolved; ask the user before sealing";
  it.each([
    ["the unresolved decision", { ...mailError("PolicyViolation", "Some recipients have no usable key."), diagnostic: unresolved }, true],
    ["another policy refusal", { ...mailError("PolicyViolation", "One of the recipient addresses is not valid."), diagnostic: "compose.invalid_recipient" }, false],
    ["a required encryption that cannot be met", { ...mailError("EncryptionRequired", "No key."), diagnostic: unresolved }, false],
    ["a text from the shell", unresolved, false],
    ["nothing", null, false],
  ])("%s → %j", (_, failure, expected) => {
    expect(needsSendDecision(failure)).toBe(expected);
  });
});
