// The archive mailbox of the current account as the back end names it
// (mailbox_archive_name), or null: the one target of the bulk bar's Archive
// and of the reader's "Move to". It is asked each time the account's folders
// are listed (another account, Refresh, Retry folders) and not while none
// are; a failure leaves none, and a late answer of an earlier request is
// dropped. Another account has none until its answer; a new listing of the
// same account keeps the name until the answer.
import { useEffect, useRef, useState } from "react";
import { api } from "../lib/api.js";

export default function useArchiveName(accountId, folders) {
  // The name with the account it was answered for.
  const [answer, setAnswer] = useState({ accountId: null, name: null });
  const request = useRef(0);
  useEffect(() => {
    const mine = ++request.current;
    if (!accountId || folders.length === 0) return;
    const settle = (name) => mine === request.current && setAnswer({ accountId, name: name ?? null });
    api.mailboxArchiveName({ accountId }).then(settle, () => settle(null));
  }, [accountId, folders]);
  return accountId && answer.accountId === accountId ? answer.name : null;
}
