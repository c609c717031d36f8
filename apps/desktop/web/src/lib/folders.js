// The folder loader: one per MailApp; a request counter drops answers that
// arrive after another load or a cancel.
import { errorText } from "./errors.js";

export const NO_FOLDERS_TEXT = "The mail server returned no folders. Try Refresh or Retry folders.";

// The current folder stays when listed; else the inbox; else the first folder.
export function chooseFolder(folders, current) {
  if (folders.some((folder) => folder.name === current)) return current;
  const inbox = folders.find((folder) => folder.special_use === "Inbox");
  return (inbox ?? folders[0]).name;
}

// `view` receives the loader's state: setLoading, setError, setFolders, setCurrentFolder.
// `mailboxesList({ accountId })` lists the folders (api.mailboxesList).
export function createFolderLoader(mailboxesList, view) {
  let counter = 0;
  return {
    async load(accountId) {
      const request = ++counter;
      view.setLoading(true);
      view.setError(null);
      try {
        const folders = await mailboxesList({ accountId });
        if (request !== counter) return;
        if (folders.length === 0) throw new Error(NO_FOLDERS_TEXT);
        view.setFolders(folders);
        view.setCurrentFolder((current) => chooseFolder(folders, current));
      } catch (error) {
        if (request !== counter) return;
        view.setError(errorText(error));
      }
      view.setLoading(false);
    },
    cancel() {
      counter += 1;
    },
  };
}
