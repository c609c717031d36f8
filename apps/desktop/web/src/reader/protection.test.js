import { describe, expect, it } from "vitest";
import { formatSize, protectionLines, protectionSummary, readerDate, showsArchive } from "./protection.js";

const view = (body_encrypted, signature) => ({ scheme: "OpenPgp", body_encrypted, signature });

describe("protectionSummary", () => {
  it.each([
    [view(true, "Invalid"), "Signature failed", "bad", "warning"],
    [view(false, "Invalid"), "Signature failed", "bad", "warning"],
    [view(true, "Valid"), "Encrypted · verified sender", "good", "lock"],
    [view(true, "ValidUnverifiedKey"), "Encrypted · sender unverified", "warn", "lock"],
    [view(true, "Absent"), "Encrypted · unsigned", "warn", "lock"],
    [view(true, "UnknownKey"), "Encrypted · unsigned", "warn", "lock"],
    [view(false, "UnknownKey"), "Signed by a key you do not have", "warn", "warning"],
    [view(false, "Valid"), "Signed · not encrypted", "warn", "unlock"],
    [view(false, "ValidUnverifiedKey"), "Signed · sender unverified", "warn", "unlock"],
    [{ scheme: "None", body_encrypted: false, signature: "Absent" }, "Not encrypted", "neutral", "unlock"],
    [undefined, "Not encrypted", "neutral", "unlock"],
  ])("%j → %s", (encryption, label, tone, icon) => {
    expect(protectionSummary(encryption)).toMatchObject({ label, tone, icon });
  });

  it("calls the sender confirmed only for a key someone has checked", () => {
    const confirmed = (signature) => protectionSummary(view(false, signature)).detail.startsWith("The sender is confirmed");
    expect(confirmed("Valid")).toBe(true);
    expect(protectionSummary(view(false, "ValidUnverifiedKey")).detail).toBe(
      "The signature is genuine, but no one has compared this key's fingerprint yet, and the message travelled in the clear.",
    );
    for (const signature of ["ValidUnverifiedKey", "UnknownKey", "Invalid", "Absent"]) {
      expect(confirmed(signature), signature).toBe(false);
    }
  });
});

describe("protectionLines", () => {
  it("lists signer, visible headers, learned key, key change and each warning in order", () => {
    const message = {
      encryption: {
        scheme: "OpenPgp",
        subject_encrypted: false,
        signing_key_fingerprint: "ABCD",
        warnings: ["w1", "w2"],
      },
      learned_pgp_key: "EF01",
      pgp_key_change: "Unchanged",
    };
    expect(protectionLines(message)).toEqual([
      "Signer ABCD",
      "Subject and routing headers were visible to the mail provider.",
      "Learned PGP key EF01",
      "Key change: Unchanged",
      "w1",
      "w2",
    ]);
  });

  it("says nothing about headers of a plain message", () => {
    expect(protectionLines({ encryption: { scheme: "None", subject_encrypted: false, warnings: [] } })).toEqual([]);
  });
});

describe("formatSize and readerDate", () => {
  it.each([
    [0, "0 B"],
    [1023, "1023 B"],
    [1024, "1.0 KB"],
    [1536, "1.5 KB"],
    [1024 * 1024 - 1, "1024.0 KB"],
    [1024 * 1024, "1.0 MB"],
    [20 * 1024 * 1024 + 512 * 1024, "20.5 MB"],
  ])("%i bytes → %s", (bytes, text) => {
    expect(formatSize(bytes)).toBe(text);
  });

  it("has a text for a missing date", () => {
    expect(readerDate(null)).toBe("Unknown date");
    expect(readerDate(0)).toBe(new Date(0).toLocaleString());
  });
});

describe("showsArchive", () => {
  it.each([
    ["Archive", "INBOX", true],
    ["Archive", "Archive", false],
    ["Archive", "archive", false],
    ["[Gmail]/All Mail", "All", false],
    ["Archive", "Sent", true],
    [null, "INBOX", false],
  ])("archive %j in folder %j → %j", (archive, folder, shown) => {
    expect(showsArchive(archive, folder)).toBe(shown);
  });
});
