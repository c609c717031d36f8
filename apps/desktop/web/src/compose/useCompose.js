// MailApp's compose request and the dialog's state store. Both stay in memory
// while the app is locked, so the dialog comes back after the unlock as it was
// left, typed text included; nothing is written anywhere.
import { useCallback, useEffect, useRef, useState } from "react";
import { composeRequestFor, newComposeRequest } from "./composeRequest.js";
import { composeDialogProps, createComposeStore } from "./composeStore.js";

let serial = 0;

function sessionFor(request, accountId) {
  const props = composeDialogProps(request, accountId);
  serial += 1;
  return { serial, request, accountId, props, store: createComposeStore(props) };
}

export function useCompose({ accountId, folder, ownAddress }) {
  const [session, setSession] = useState(null);
  // A draft edit loads its attachments first; a later open or a close wins.
  const pending = useRef(0);

  const openNew = useCallback(() => {
    pending.current += 1;
    setSession(sessionFor(newComposeRequest(), accountId));
  }, [accountId]);

  const openFor = useCallback(
    async (intent, message) => {
      const mine = ++pending.current;
      const request = await composeRequestFor(intent, message, { accountId, folder, ownAddress });
      if (mine === pending.current) setSession(sessionFor(request, accountId));
    },
    [accountId, folder, ownAddress],
  );

  const close = useCallback(() => {
    pending.current += 1;
    setSession(null);
  }, []);

  // Another current account makes the same request a new dialog for that account.
  useEffect(() => {
    setSession((current) => (current && current.accountId !== accountId ? sessionFor(current.request, accountId) : current));
  }, [accountId]);

  return { session, openNew, openFor, close };
}
