// Folder labels and the folders the mailbox screens look for by role.

const ROLE_LABELS = {
  Inbox: "Inbox",
  Sent: "Sent",
  Drafts: "Drafts",
  Archive: "Archive",
  Junk: "Spam",
  Trash: "Trash",
};

// The label of a folder: its role's word, else its name as the server gives it.
export function folderLabel(folder) {
  return ROLE_LABELS[folder.special_use] ?? folder.name;
}

// The heading of the message column: the listed folder's label, else the name.
export function folderHeading(folders, name) {
  const listed = folders.find((folder) => folder.name === name);
  return listed ? folderLabel(listed) : name;
}

// The bulk bar's archive destination: the first folder with the Archive role
// or named "archive" in any case; null when there is none.
export function archiveFolder(folders) {
  const found = folders.find((folder) => folder.special_use === "Archive" || folder.name.toLowerCase() === "archive");
  return found ? found.name : null;
}
