// The message list loader: one per MailApp. Each load carries a request
// number and only the latest one changes the list. A search starts 300 ms
// after the last keystroke and waits while another search is still running,
// since every search is a server session and servers limit them per user.
import { errorText } from "./errors.js";

export const LIST_LIMIT = 50;
export const SEARCH_DELAY_MS = 300;

// A message the server holds flagged \Deleted is left out: it was deleted
// where it could not be expunged, or it is a draft replaced or sent already,
// which must never be offered to edit or send.
const listed = (message) => message?.deleted !== true;

const listKey = (accountId, mailbox, query) => JSON.stringify([accountId, mailbox ?? null, query]);

// `calls`: { list({ accountId, mailbox, limit }), search({ accountId, mailbox, query, limit }) },
// the api's messagesList and messagesSearch.
// `view`: begin(error) clears the list state (showing `error` when given),
// setMessages, setError, setLoading.
export function createMessageLoader(calls, view, { delayMs = SEARCH_DELAY_MS } = {}) {
  let counter = 0;
  let timer = null;
  let searching = false;
  let waiting = null;

  // Which list the rows shown came from (account, folder and search text).
  let shown = null;

  // A failed load of the list shown keeps its rows beside the error (a
  // keyring locked for a moment says nothing about the folder's messages);
  // one of another list empties it, so no folder shows another's rows.
  function settle(request, call, key) {
    return call.then(
      (messages) => {
        if (request !== counter) return;
        shown = key;
        view.setMessages(messages.filter(listed));
        view.setLoading(false);
      },
      (error) => {
        if (request !== counter) return;
        view.setError(errorText(error));
        if (key !== shown) {
          shown = null;
          view.setMessages([]);
        }
        view.setLoading(false);
      },
    );
  }

  function startSearch(request, { accountId, mailbox, query }) {
    if (request !== counter) return;
    if (searching) {
      waiting = { request, accountId, mailbox, query };
      return;
    }
    searching = true;
    const call = Promise.resolve().then(() => calls.search({ accountId, mailbox, query, limit: LIST_LIMIT }));
    settle(request, call, listKey(accountId, mailbox, query)).finally(() => {
      searching = false;
      const next = waiting;
      waiting = null;
      if (next) startSearch(next.request, next);
    });
  }

  return {
    // `typed`: the load follows a change of the search box, so a search waits.
    load({ accountId, mailbox, searchText, typed = false, error = null }) {
      const request = ++counter;
      clearTimeout(timer);
      timer = null;
      waiting = null;
      view.begin(error);
      view.setLoading(true);
      const query = searchText.trim();
      if (query === "") {
        settle(
          request,
          Promise.resolve().then(() => calls.list({ accountId, mailbox, limit: LIST_LIMIT })),
          listKey(accountId, mailbox, query),
        );
        return;
      }
      const search = { accountId, mailbox, query };
      if (!typed) {
        startSearch(request, search);
        return;
      }
      timer = setTimeout(() => {
        timer = null;
        startSearch(request, search);
      }, delayMs);
    },
    // The number of the latest load: a bulk answer for an older list is not applied.
    current: () => counter,
    cancel() {
      counter += 1;
      clearTimeout(timer);
      timer = null;
      waiting = null;
    },
  };
}
