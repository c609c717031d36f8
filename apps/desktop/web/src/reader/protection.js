// What the reader says about a message's protection, its sizes and its date.

// The first rule that holds, top to bottom. tone: bad, good, warn or neutral;
// icon: warning, lock (closed) or unlock (open).
export function protectionSummary(encryption) {
  const signature = encryption?.signature ?? "Absent";
  const encrypted = encryption?.body_encrypted === true;
  if (signature === "Invalid") {
    return {
      label: "Signature failed",
      detail: "This message claims a signature that did not verify. Treat the sender as unconfirmed.",
      tone: "bad",
      icon: "warning",
    };
  }
  if (encrypted && signature === "Valid") {
    return {
      label: "Encrypted · verified sender",
      detail: "Only you could read this, and it was signed by a key you have checked in person.",
      tone: "good",
      icon: "lock",
    };
  }
  if (encrypted && signature === "ValidUnverifiedKey") {
    return {
      label: "Encrypted · sender unverified",
      detail:
        "Only you could read this. The signature is genuine, but the key was learned automatically and no one has compared fingerprints yet.",
      tone: "warn",
      icon: "lock",
    };
  }
  if (encrypted) {
    return {
      label: "Encrypted · unsigned",
      detail: "Only you could read this, but nothing proves who sent it.",
      tone: "warn",
      icon: "lock",
    };
  }
  if (signature === "UnknownKey") {
    return {
      label: "Signed by a key you do not have",
      detail:
        "This message is signed, but the key that signed it is not in your contacts, so nothing about the sender can be confirmed.",
      tone: "warn",
      icon: "warning",
    };
  }
  // A genuine signature by a key nobody has checked proves nothing about who
  // holds it: it may have arrived with this very message.
  if (signature === "ValidUnverifiedKey") {
    return {
      label: "Signed · sender unverified",
      detail:
        "The signature is genuine, but no one has compared this key's fingerprint yet, and the message travelled in the clear.",
      tone: "warn",
      icon: "unlock",
    };
  }
  if (signature === "Valid") {
    return {
      label: "Signed · not encrypted",
      detail: "The sender is confirmed, but the message travelled in the clear and the provider could read it.",
      tone: "warn",
      icon: "unlock",
    };
  }
  return {
    label: "Not encrypted",
    detail: "This message travelled in the clear. Anyone handling it could read it.",
    tone: "neutral",
    icon: "unlock",
  };
}

// The extra lines of the protection box, as present.
export function protectionLines(message) {
  const encryption = message.encryption ?? {};
  const lines = [];
  if (encryption.signing_key_fingerprint) lines.push(`Signer ${encryption.signing_key_fingerprint}`);
  if (encryption.subject_encrypted === false && encryption.scheme && encryption.scheme !== "None") {
    lines.push("Subject and routing headers were visible to the mail provider.");
  }
  if (message.learned_pgp_key) lines.push(`Learned PGP key ${message.learned_pgp_key}`);
  if (message.pgp_key_change) lines.push(`Key change: ${message.pgp_key_change}`);
  for (const warning of encryption.warnings ?? []) lines.push(warning);
  return lines;
}

export function formatSize(bytes) {
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1024 * 1024) return `${(bytes / 1024).toFixed(1)} KB`;
  return `${(bytes / (1024 * 1024)).toFixed(1)} MB`;
}

export function readerDate(dateUnix) {
  if (dateUnix === null || dateUnix === undefined) return "Unknown date";
  return new Date(dateUnix * 1000).toLocaleString();
}

// The archive button shows when the archive folder is known and the current
// folder's name is not part of it.
export function showsArchive(archiveName, folder) {
  return Boolean(archiveName) && !archiveName.toLowerCase().includes((folder ?? "").toLowerCase());
}

export const isDraftFolder = (folder) => (folder ?? "").toLowerCase().includes("draft");
