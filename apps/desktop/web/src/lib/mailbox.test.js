// The message column's pure rules: folder labels, the
// list date, the bulk updates and their status texts.
import { describe, expect, it } from "vitest";
import {
  allSelected,
  applyFlagUpdates,
  bulkTargets,
  deletedText,
  flagUpdates,
  movedText,
  rowsAfterDelete,
  updatedText,
} from "./bulk.js";
import { listDate } from "./listDate.js";
import { folderHeading, folderLabel } from "./mailboxes.js";

describe("folder labels", () => {
  it.each([
    ["Inbox", "INBOX", "Inbox"],
    ["Sent", "Sent Items", "Sent"],
    ["Drafts", "Entwürfe", "Drafts"],
    ["Archive", "All Mail", "Archive"],
    ["Junk", "Junk", "Spam"],
    ["Trash", "Deleted", "Trash"],
    ["Flagged", "Starred", "Starred"],
    [null, "Work/2024", "Work/2024"],
  ])("%s %s -> %s", (special_use, name, label) => {
    expect(folderLabel({ name, special_use })).toBe(label);
  });

  const folders = [{ name: "INBOX", special_use: "Inbox" }, { name: "Junk", special_use: "Junk" }];
  it.each([
    ["Junk", "Spam"],
    ["Gone", "Gone"],
  ])("heading of %s", (name, heading) => expect(folderHeading(folders, name)).toBe(heading));
});

describe("list date", () => {
  const now = new Date(2025, 4, 14, 16, 30);
  const at = (...parts) => new Date(...parts).getTime() / 1000;
  it.each([
    ["no date", null, "en-GB", ""],
    ["beyond what a Date holds", 9e15, "en-GB", ""],
    ["today, morning", at(2025, 4, 14, 7, 5), "en-GB", "07:05"],
    ["today, first minute", at(2025, 4, 14, 0, 0), "en-GB", "00:00"],
    ["yesterday, late", at(2025, 4, 13, 23, 59), "en-GB", "13 May"],
    ["a year ago, same day", at(2024, 4, 14, 9, 0), "en-GB", "14 May"],
    ["other locale", at(2025, 0, 3, 9, 0), "en-US", "Jan 3"],
    ["other locale, today", at(2025, 4, 14, 9, 7), "de-DE", "09:07"],
  ])("%s", (_, dateUnix, locale, text) => {
    expect(listDate(dateUnix, now, locale)).toBe(text);
  });
});

const rows = [
  { uid: 9, uid_validity: 7, seen: false, flagged: true, answered: true },
  { uid: 4, uid_validity: 7, seen: true, flagged: false, answered: false },
  { uid: 2, uid_validity: 7, seen: true, flagged: true, answered: true },
];

describe("bulk updates", () => {
  it("targets the selected rows in list order, ignoring UIDs no longer listed", () => {
    expect(bulkTargets(rows, new Set([2, 9, 77])).map((row) => row.uid)).toEqual([9, 2]);
  });

  // Each action changes its own flag; seen, flagged and answered otherwise stay as listed.
  it.each([
    ["read", [[9, true, true, true], [4, true, false, false]]],
    ["unread", [[9, false, true, true], [4, false, false, false]]],
    ["star", [[9, false, true, true], [4, true, true, false]]],
    ["unstar", [[9, false, false, true], [4, true, false, false]]],
  ])("%s", (action, expected) => {
    const updates = flagUpdates(rows.slice(0, 2), action);
    expect(updates).toEqual(expected.map(([uid, seen, flagged, answered]) => ({ uid, seen, flagged, answered })));
    const applied = applyFlagUpdates(rows, updates);
    expect(applied[2]).toBe(rows[2]);
    expect(applied.slice(0, 2).map(({ uid, seen, flagged }) => [uid, seen, flagged])).toEqual(
      expected.map(([uid, seen, flagged]) => [uid, seen, flagged]),
    );
  });

  it.each([
    [rows, new Set([9, 4, 2]), true],
    [rows, new Set([9, 4]), false],
    [[], new Set(), false],
  ])("all selected %#", (listed, selection, expected) => expect(allSelected(listed, selection)).toBe(expected));

  it("keeps the rows a delete could not remove", () => {
    expect(rowsAfterDelete(rows, new Set([9, 4]), [4]).map((row) => row.uid)).toEqual([4, 2]);
    expect(rowsAfterDelete(rows, new Set([9, 4])).map((row) => row.uid)).toEqual([2]);
  });
});

describe("bulk status texts", () => {
  it.each([
    [updatedText(1), "1 message updated."],
    [updatedText(0), "0 messages updated."],
    [movedText(3), "3 messages moved."],
    [movedText(1), "1 message moved."],
    [deletedText({ changed: 1, recoverable: true }), "1 message moved to Trash."],
    [deletedText({ changed: 4, recoverable: true, failed: [] }), "4 messages moved to Trash."],
    [
      deletedText({ changed: 3, recoverable: true, failed: [8, 12] }),
      "3 messages moved to Trash. 2 could not be deleted.",
    ],
    [deletedText({ changed: 0, recoverable: true, failed: [5] }), "0 messages moved to Trash. 1 could not be deleted."],
    [deletedText({ changed: 2, recoverable: false }), "2 messages permanently deleted; this account has no Trash folder."],
    [
      deletedText({ changed: 1, recoverable: false, failed: [3] }),
      "1 message permanently deleted; this account has no Trash folder. 1 could not be deleted.",
    ],
  ])("%s", (text, expected) => expect(text).toBe(expected));
});
