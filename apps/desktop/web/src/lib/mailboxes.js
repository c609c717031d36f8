// Folder labels and headings.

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
