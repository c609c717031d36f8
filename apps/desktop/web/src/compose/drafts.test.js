import { describe, expect, it } from "vitest";
import {
  bareAddress,
  composeDraftFor,
  forwardAttachmentNotice,
  forwardBody,
  forwardProtectionNotice,
  forwardSubject,
  replyAllRecipients,
  replySubject,
} from "./drafts.js";

const MESSAGE = {
  uid: 7,
  uid_validity: 99,
  subject: "Plans",
  from: "Bob <bob@example.net>",
  to: ["Ada <ada@example.org>", "Cy <cy@example.com>"],
  cc: ["dee@example.com"],
  bcc: [],
  date_unix: 1_700_000_000,
  text: "See you.",
  sanitized_html: "<p>See you.</p>",
  attachments: [{ filename: "a.pdf", mime_type: "application/pdf", size_bytes: 10, inline: false, content_id: null }],
  encryption: { scheme: "None", body_encrypted: false, signature: "Absent", warnings: [] },
  has_unsupported_content: false,
  unsupported_content_reason: null,
};

describe("subjects", () => {
  it.each([
    [replySubject, "Plans", "Re: Plans"],
    [replySubject, "  Plans  ", "Re: Plans"],
    [replySubject, "RE: Plans", "RE: Plans"],
    [replySubject, "re:Plans", "re:Plans"],
    [replySubject, null, "Re: "],
    [replySubject, "Fwd: Plans", "Re: Fwd: Plans"],
    [forwardSubject, "Plans", "Fwd: Plans"],
    [forwardSubject, "FWD: Plans", "FWD: Plans"],
    [forwardSubject, "Fw: Plans", "Fwd: Fw: Plans"],
    [forwardSubject, undefined, "Fwd: "],
  ])("%o(%j) → %j", (build, subject, expected) => {
    expect(build(subject)).toBe(expected);
  });
});

describe("bareAddress", () => {
  it.each([
    ["Ada <ada@example.org>", "ada@example.org"],
    ["  ada@example.org ", "ada@example.org"],
    ['"A <b>" < ada@example.org >', "ada@example.org"],
    ["broken <ada@example.org", "broken <ada@example.org"],
    ["x> <y", "x> <y"],
    ["", ""],
  ])("%j → %j", (text, bare) => {
    expect(bareAddress(text)).toBe(bare);
  });
});

describe("replyAllRecipients", () => {
  it.each([
    ["others' message: sender in To, the rest in Cc without me", MESSAGE, "ada@example.org", {
      to: "bob@example.net",
      cc: "cy@example.com, dee@example.com",
    }],
    ["my own sent message: empty To, every recipient in Cc", { ...MESSAGE, from: "Ada <ADA@example.org>" }, "ada@example.org", {
      to: "",
      cc: "cy@example.com, dee@example.com",
    }],
    ["the sender also listed in Cc is not repeated", { ...MESSAGE, cc: ["BOB@example.net", "dee@example.com"] }, "ada@example.org", {
      to: "bob@example.net",
      cc: "cy@example.com, dee@example.com",
    }],
    ["repeated addresses keep the first spelling", { ...MESSAGE, to: ["Cy <Cy@example.com>"], cc: ["CY@EXAMPLE.COM", "Dee <dee@example.com>", "dee@example.com"] }, "ada@example.org", {
      to: "bob@example.net",
      cc: "Cy@example.com, dee@example.com",
    }],
    ["without a known own address nobody is dropped as own", MESSAGE, null, {
      to: "bob@example.net",
      cc: "ada@example.org, cy@example.com, dee@example.com",
    }],
    ["display names with commas and quotes", {
      ...MESSAGE,
      from: '"Hopper, Grace" <grace@example.org>',
      to: ['"Lovelace, Ada" <ada@example.org>', '"Babbage, C." <charles@example.net>'],
      cc: [],
    }, "ada@example.org", { to: "grace@example.org", cc: "charles@example.net" }],
    ["no sender", { ...MESSAGE, from: null }, "ada@example.org", { to: "", cc: "cy@example.com, dee@example.com" }],
  ])("%s", (_, message, own, expected) => {
    expect(replyAllRecipients(message, own)).toEqual(expected);
  });
});

describe("forward texts", () => {
  it("quotes the header lines and the text", () => {
    const date = new Date(MESSAGE.date_unix * 1000).toLocaleString();
    expect(forwardBody(MESSAGE)).toBe(
      "\n\n---------- Forwarded message ----------\nFrom: Bob <bob@example.net>\n" +
        `Date: ${date}\nSubject: Plans\nTo: Ada <ada@example.org>, Cy <cy@example.com>\n\nSee you.`,
    );
  });

  it("names what is missing and leaves out an absent date and recipients", () => {
    expect(forwardBody({ from: null, subject: "", to: [], date_unix: null, text: "  \n" })).toBe(
      "\n\n---------- Forwarded message ----------\nFrom: (unknown sender)\nSubject: (no subject)\n\n" +
        "(this message had no plain-text body)",
    );
  });

  it.each([
    [{ body_encrypted: true, signature: "Valid" }, /^This message reached you encrypted and signed\./],
    [{ body_encrypted: true, signature: "ValidUnverifiedKey" }, /^This message reached you encrypted and signed\./],
    [{ body_encrypted: true, signature: "UnknownKey" }, /^This message reached you encrypted\. Forwarding/],
    [{ body_encrypted: false, signature: "Valid" }, /^The original sender’s signature cannot be forwarded\./],
    [{ body_encrypted: false, signature: "Invalid" }, null],
    [{ body_encrypted: false, signature: "Absent" }, null],
  ])("protection notice for %j", (encryption, pattern) => {
    const notice = forwardProtectionNotice(encryption);
    if (pattern === null) expect(notice).toBeNull();
    else expect(notice).toMatch(pattern);
  });

  it.each([
    [MESSAGE, null],
    [{ ...MESSAGE, encryption: { body_encrypted: true }, attachments: [] }, null],
    [
      { ...MESSAGE, encryption: { body_encrypted: true }, attachments: [{}, {}] },
      "The 2 attachment(s) on this message are inside its encryption and cannot be forwarded. Only the text below will be sent.",
    ],
  ])("attachment notice %#", (message, notice) => {
    expect(forwardAttachmentNotice(message)).toBe(notice);
  });
});

describe("composeDraftFor", () => {
  const ONLY_ATTACHMENTS = {
    ...MESSAGE,
    text: null,
    sanitized_html: null,
    has_unsupported_content: true,
    unsupported_content_reason: "Draft contains content that cannot be safely reconstructed in the editor.",
  };

  it.each([
    ["reply", MESSAGE, { to: "bob@example.net", cc: "", bcc: "", subject: "Re: Plans", body: "", bodyHtml: null, title: "Reply" }],
    ["reply", { ...MESSAGE, from: '"Hopper, Grace" <grace@example.org>' }, { to: "grace@example.org" }],
    ["reply", { ...MESSAGE, from: "  plain@example.org " }, { to: "plain@example.org" }],
    ["reply_all", MESSAGE, {
      to: "bob@example.net",
      cc: "cy@example.com, dee@example.com",
      subject: "Re: Plans",
      body: "",
      title: "Reply to all",
    }],
    ["forward", MESSAGE, { to: "", cc: "", subject: "Fwd: Plans", body: forwardBody(MESSAGE), bodyHtml: null, title: "Forward" }],
    ["edit_draft", { ...MESSAGE, bcc: ["z@example.org"] }, {
      to: "ada@example.org, cy@example.com",
      cc: "dee@example.com",
      bcc: "z@example.org",
      subject: "Plans",
      body: "See you.",
      bodyHtml: "<p>See you.</p>",
      title: "Edit Draft",
    }],
    ["edit_draft", { ...MESSAGE, subject: null, text: null, sanitized_html: null, bcc: undefined }, {
      bcc: "",
      subject: "",
      body: "",
      bodyHtml: null,
    }],
    ["reply", { ...MESSAGE, from: null }, { to: "" }],
  ])("%s %#", (intent, message, expected) => {
    expect(composeDraftFor(intent, message, "ada@example.org")).toMatchObject(expected);
  });

  it("carries notices only on a forward", () => {
    const signed = { ...MESSAGE, encryption: { body_encrypted: false, signature: "Valid" } };
    expect(composeDraftFor("forward", signed).protectionNotice).toMatch(/signature cannot be forwarded/);
    for (const intent of ["reply", "reply_all", "edit_draft"]) {
      expect(composeDraftFor(intent, signed)).toMatchObject({ protectionNotice: null, attachmentNotice: null });
    }
  });

  it.each([
    ["reply", false, null],
    ["reply_all", false, null],
    ["forward", false, null],
    ["edit_draft", true, ONLY_ATTACHMENTS.unsupported_content_reason],
  ])("a message of attachments only: %s blocked %j", (intent, blocked, reason) => {
    expect(composeDraftFor(intent, ONLY_ATTACHMENTS)).toMatchObject({
      hasUnsupportedContent: blocked,
      unsupportedContentReason: reason,
    });
  });
});
