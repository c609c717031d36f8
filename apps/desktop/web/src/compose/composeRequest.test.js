import { describe, expect, it, vi } from "vitest";
import { composeRequestFor } from "./composeRequest.js";
import { ACCOUNT, installFakeBridge, mailError } from "../test/fakeBridge.js";

const ATTACHMENT = (filename) => ({ filename, mime_type: "text/plain", size_bytes: 3, inline: false, content_id: null });
const DRAFT = {
  uid: 9,
  uid_validity: 5,
  subject: "Draft",
  from: "ada@example.org",
  to: ["bob@example.net"],
  cc: [],
  bcc: [],
  text: "t",
  sanitized_html: null,
  attachments: [ATTACHMENT("a.txt"), ATTACHMENT("b.txt")],
  encryption: { body_encrypted: false, signature: "Absent" },
  has_unsupported_content: false,
  unsupported_content_reason: null,
};
const CONTEXT = { accountId: ACCOUNT.id, folder: "Drafts", ownAddress: ACCOUNT.email_address };

describe("composeRequestFor", () => {
  it("loads a draft's attachments in order and names the draft", async () => {
    const bridge = installFakeBridge({ attachment_get: ({ index }) => ({ filename: `p${index}`, bytes: "aGk=" }) });
    const request = await composeRequestFor("edit_draft", DRAFT, CONTEXT);
    expect(bridge.argsOf("attachment_get")).toEqual([0, 1].map((index) => ({
      accountId: ACCOUNT.id,
      mailbox: "Drafts",
      expectedUidValidity: 5,
      uid: 9,
      index,
    })));
    expect(request.existingAttachments.map((payload) => payload.filename)).toEqual(["p0", "p1"]);
    expect(request).toMatchObject({
      failedAttachments: [],
      draftIdentity: { mailbox: "Drafts", uid_validity: 5, uid: 9 },
      hasUnsupportedContent: false,
      unsupportedContentReason: null,
    });
  });

  it("records an attachment that failed and gives the draft the failed-attachments reason", async () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    installFakeBridge({
      attachment_get: ({ index }) => (index === 1 ? Promise.reject(mailError("NetworkError", "offline")) : { filename: "p0" }),
    });
    const request = await composeRequestFor("edit_draft", { ...DRAFT, uid_validity: null }, CONTEXT);
    expect(request.failedAttachments).toEqual([
      { index: 1, filename: "b.txt", mime_type: "text/plain", size_bytes: 3, error: "offline" },
    ]);
    expect(request.unsupportedContentReason).toBe(
      "Failed to load draft attachment(s): b.txt. Saving and sending are blocked to prevent data loss.",
    );
    expect(request.draftIdentity).toBeNull();
    expect(console.error).toHaveBeenCalledWith("Failed to fetch draft attachment", 1, expect.anything());
  });

  it.each(["reply", "reply_all", "forward"])("%s fetches no attachments", async (intent) => {
    const bridge = installFakeBridge({});
    const request = await composeRequestFor(intent, DRAFT, CONTEXT);
    expect(bridge.names()).toEqual([]);
    expect(request).toMatchObject({ existingAttachments: [], failedAttachments: [], draftIdentity: null });
  });
});
