// The reader state of MailApp: the open message uid, the open message and the
// opening flag. Only the answer to the latest open request is used, and a new
// open clears the shown message at once, so the pane never shows (or acts on)
// one message while another is highlighted.
import { useCallback, useEffect, useRef, useState } from "react";
import { api } from "../lib/api.js";
import { errorText } from "../lib/errors.js";

// onOpened(uid) runs after a message arrived (the list marks its row seen);
// onError(text) shows a failure in the message column, onError(null) takes it
// away again when another open starts or the message closes.
export function useReader({ accountId, mailbox, onOpened, onError }) {
  const [openUid, setOpenUid] = useState(null);
  // The message with the account, folder and uid it was asked for.
  const [shown, setShown] = useState(null);
  const [error, setError] = useState(null);
  const [opening, setOpening] = useState(false);
  const request = useRef(0);
  const callbacks = useRef({ onOpened, onError });
  callbacks.current = { onOpened, onError };

  // `uidValidity`: the listed row's, sent back with message_get.
  const open = useCallback(
    async (uid, uidValidity) => {
      const mine = ++request.current;
      setOpenUid(uid);
      setShown(null);
      setError(null);
      callbacks.current.onError?.(null);
      setOpening(true);
      try {
        const detail = await api.messageGet({ accountId, mailbox, uid, expectedUidValidity: uidValidity });
        if (mine !== request.current) return;
        setShown({ accountId, mailbox, uid, detail });
        callbacks.current.onOpened?.(uid);
      } catch (failure) {
        if (mine !== request.current) return;
        const text = errorText(failure);
        setError(text);
        callbacks.current.onError?.(text);
      } finally {
        if (mine === request.current) setOpening(false);
      }
    },
    [accountId, mailbox],
  );

  // Closing also drops any answer still on its way.
  const close = useCallback(() => {
    request.current += 1;
    setOpenUid(null);
    setShown(null);
    setError(null);
    callbacks.current.onError?.(null);
    setOpening(false);
  }, []);

  useEffect(() => close, [accountId, mailbox, close]);

  // Only a message of the current account and folder is shown.
  const current = shown !== null && shown.accountId === accountId && shown.mailbox === mailbox;
  const message = current ? shown.detail : null;
  return { openUid, message, error, opening, open, close };
}
