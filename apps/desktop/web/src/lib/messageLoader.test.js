// The message list loader: request numbers, the search delay and at most one
// search at a time.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { LIST_LIMIT, SEARCH_DELAY_MS, createMessageLoader } from "./messageLoader.js";
import { deferred, mailError } from "../test/fakeBridge.js";

function harness() {
  const state = { messages: ["old"], loading: false, error: null, begun: 0 };
  const calls = [];
  const answers = [];
  const answer = (kind) => (args) => {
    const reply = deferred();
    calls.push([kind, args]);
    answers.push(reply);
    return reply.promise;
  };
  const loader = createMessageLoader(
    { list: answer("list"), search: answer("search") },
    {
      begin: (error) => {
        state.begun += 1;
        state.error = error;
      },
      setMessages: (value) => (state.messages = value),
      setError: (value) => (state.error = value),
      setLoading: (value) => (state.loading = value),
    },
  );
  return { state, calls, answers, loader };
}

const at = { accountId: "acc", mailbox: "INBOX" };
const settle = () => vi.advanceTimersByTimeAsync(0);

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe("message loader", () => {
  it.each([
    ["empty", ""],
    ["blanks only", "   "],
  ])("lists the folder for a search text that is %s, typed or not", async (_, searchText) => {
    const { calls, loader } = harness();
    loader.load({ ...at, searchText, typed: true });
    await settle();
    expect(calls).toEqual([["list", { accountId: "acc", mailbox: "INBOX", limit: LIST_LIMIT }]]);
  });

  it("searches once, 300 ms after the last keystroke, for the final text", async () => {
    const { state, calls, answers, loader } = harness();
    for (const text of ["r", "re", "rep", "repo"]) {
      loader.load({ ...at, searchText: text, typed: true });
      await vi.advanceTimersByTimeAsync(SEARCH_DELAY_MS - 1);
    }
    expect(calls).toEqual([]);
    expect(state).toMatchObject({ loading: true, begun: 4 });
    await vi.advanceTimersByTimeAsync(1);
    expect(calls).toEqual([["search", { accountId: "acc", mailbox: "INBOX", query: "repo", limit: LIST_LIMIT }]]);
    answers[0].resolve([{ uid: 1 }]);
    await settle();
    expect(state).toMatchObject({ loading: false, messages: [{ uid: 1 }] });
  });

  it("starts a new search only after the running one settled, and drops the stale answer", async () => {
    const { state, calls, answers, loader } = harness();
    loader.load({ ...at, searchText: "invoice" });
    await settle();
    loader.load({ ...at, searchText: "invoice 2", typed: true });
    await vi.advanceTimersByTimeAsync(SEARCH_DELAY_MS);
    loader.load({ ...at, searchText: "invoice 24", typed: true });
    await vi.advanceTimersByTimeAsync(SEARCH_DELAY_MS * 10);
    expect(calls.map((call) => call[1].query)).toEqual(["invoice"]);

    answers[0].resolve([{ uid: "stale" }]);
    await settle();
    expect(calls.map((call) => call[1].query)).toEqual(["invoice", "invoice 24"]);
    expect(state).toMatchObject({ loading: true, messages: ["old"] });
    answers[1].resolve([{ uid: 24 }]);
    await settle();
    expect(state).toMatchObject({ loading: false, messages: [{ uid: 24 }] });
  });

  it("a stale failure changes nothing, not even the loading flag; the latest failure empties the list", async () => {
    const { state, answers, loader } = harness();
    loader.load({ ...at, searchText: "" });
    loader.load({ ...at, mailbox: "Sent", searchText: "" });
    await settle();
    answers[0].reject(mailError("ImapUnavailable", "late"));
    await settle();
    expect(state).toMatchObject({ loading: true, error: null, messages: ["old"] });
    answers[1].reject(mailError("ImapUnavailable", "The mail server could not be reached."));
    await settle();
    expect(state).toMatchObject({ loading: false, error: "The mail server could not be reached.", messages: [] });
  });

  it.each([
    ["a listing", ""],
    ["a search", "budget"],
  ])("%s leaves out the messages flagged deleted", async (_, searchText) => {
    const { state, answers, loader } = harness();
    loader.load({ ...at, mailbox: "Drafts", searchText });
    await settle();
    answers[0].resolve([
      { uid: 4, deleted: true },
      { uid: 5, deleted: false },
      { uid: 6, deleted: true },
    ]);
    await settle();
    expect(state.messages).toEqual([{ uid: 5, deleted: false }]);
  });

  it.each([
    ["the folder shown", "", at, "", [{ uid: 7 }]],
    ["the search shown", "budget", at, "budget", [{ uid: 7 }]],
    ["another folder", "", { ...at, mailbox: "Sent" }, "", []],
    ["another search", "", at, "other", []],
  ])("a failed load of %s keeps or empties the rows", async (_, shownText, where, searchText, expected) => {
    const { state, answers, loader } = harness();
    loader.load({ ...at, searchText: shownText });
    await settle();
    answers[0].resolve([{ uid: 7 }]);
    await settle();
    loader.load({ ...where, searchText });
    await settle();
    answers[1].reject(mailError("StorageFailure", "Your keyring is locked. Unlock it and try again."));
    await settle();
    expect(state).toMatchObject({ loading: false, error: "Your keyring is locked. Unlock it and try again.", messages: expected });
  });

  it("a listing while a search runs starts at once; a pending search is dropped by a cancel", async () => {
    const { calls, answers, loader } = harness();
    loader.load({ ...at, searchText: "a" });
    loader.load({ ...at, searchText: "" });
    await settle();
    expect(calls.map((call) => call[0])).toEqual(["search", "list"]);
    loader.load({ ...at, searchText: "b", typed: true });
    loader.cancel();
    answers[0].resolve([]);
    await vi.advanceTimersByTimeAsync(SEARCH_DELAY_MS * 2);
    expect(calls).toHaveLength(2);
  });

  it("begins a reload with the error it is given", () => {
    const { state, loader } = harness();
    loader.load({ ...at, searchText: "", error: "Flag change failed." });
    expect(state.error).toBe("Flag change failed.");
  });
});
