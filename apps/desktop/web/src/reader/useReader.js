// The reader state of MailApp: the open message uid, the open message and the
// opening flag. Only the answer to the latest open request is used.
import { useCallback, useEffect, useRef, useState } from "react";
import { api } from "../lib/api.js";
import { errorText } from "../lib/errors.js";

// onOpened(uid) runs after a message arrived (the list marks its row seen);
// onError(text) shows a failure in the message column.
export function useReader({ accountId, mailbox, onOpened, onError }) {
  const [openUid, setOpenUid] = useState(null);
  const [message, setMessage] = useState(null);
  const [opening, setOpening] = useState(false);
  const request = useRef(0);
  const callbacks = useRef({ onOpened, onError });
  callbacks.current = { onOpened, onError };

  const open = useCallback(
    async (uid) => {
      const mine = ++request.current;
      setOpenUid(uid);
      setOpening(true);
      try {
        const detail = await api.messageGet(accountId, mailbox, uid);
        if (mine !== request.current) return;
        setMessage(detail);
        callbacks.current.onOpened?.(uid);
      } catch (failure) {
        if (mine !== request.current) return;
        callbacks.current.onError?.(errorText(failure));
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
    setMessage(null);
    setOpening(false);
  }, []);

  useEffect(() => close, [accountId, mailbox, close]);

  return { openUid, message, opening, open, close };
}
