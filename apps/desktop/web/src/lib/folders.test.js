import { describe, expect, it } from "vitest";
import { NO_FOLDERS_TEXT, createFolderLoader } from "./folders.js";
import { deferred, mailError } from "../test/fakeBridge.js";

function harness(answers) {
  const state = { loading: false, error: null, folders: [], current: "INBOX", log: [] };
  const view = {
    setLoading: (value) => (state.loading = value),
    setError: (value) => (state.error = value),
    setFolders: (value) => (state.folders = value),
    setCurrentFolder: (update) => (state.current = update(state.current)),
  };
  const loader = createFolderLoader(({ accountId }) => answers[accountId].promise, view);
  return { state, loader };
}

describe("folder loader", () => {
  it("drops the answer of an account that is no longer current", async () => {
    const answers = { a: deferred(), b: deferred() };
    const { state, loader } = harness(answers);
    const first = loader.load("a");
    const second = loader.load("b");
    answers.b.resolve([{ name: "INBOX", special_use: "Inbox" }, { name: "B-only" }]);
    await second;
    answers.a.resolve([{ name: "A-only" }]);
    await first;
    expect(state.folders.map((folder) => folder.name)).toEqual(["INBOX", "B-only"]);
    expect(state.loading).toBe(false);
  });

  it("leaves even the loading flag alone after a cancel", async () => {
    const answers = { a: deferred() };
    const { state, loader } = harness(answers);
    const load = loader.load("a");
    loader.cancel();
    answers.a.reject(mailError("ImapUnavailable", "late"));
    await load;
    expect(state).toMatchObject({ loading: true, error: null, folders: [] });
  });

  it.each([
    ["an empty list", (answer) => answer.resolve([]), NO_FOLDERS_TEXT],
    ["a MailError", (answer) => answer.reject(mailError("AuthenticationFailed", "Login refused.")), "Login refused."],
    ["a shell text", (answer) => answer.reject("Command mailboxes_list not found"), "Command mailboxes_list not found"],
  ])("shows %s as the folder error", async (_, settle, text) => {
    const answers = { a: deferred() };
    const { state, loader } = harness(answers);
    const load = loader.load("a");
    expect(state.loading).toBe(true);
    settle(answers.a);
    await load;
    expect(state).toMatchObject({ loading: false, error: text, folders: [] });
  });
});
