// The accounts dialog: the list with removal, and the add-account form.
import { useEffect, useRef, useState } from "react";
import { api } from "../lib/api.js";
import { errorText } from "../lib/errors.js";
import AddAccountForm from "./AddAccountForm.jsx";
import { TrashIcon } from "../ui/icons.jsx";
import { DialogFrame, IconCloseButton, StatusBox, buttonClass } from "../ui/parts.jsx";

export function removeQuestion(address) {
  return `Remove ${address} from this computer? Mail remains on the server.`;
}

export default function AccountsDialog({ accounts, onChanged, onClose }) {
  const [adding, setAdding] = useState(false);
  const [removing, setRemoving] = useState(null);
  const [error, setError] = useState(null);
  // Switching between the list and the form keeps the focus in the panel:
  // into the form's address field, or back to "Add account".
  const panel = useRef(null);
  const addButton = useRef(null);
  const switched = useRef(false);
  useEffect(() => {
    if (!switched.current) {
      switched.current = true;
      return;
    }
    if (adding) (panel.current?.querySelector("[data-autofocus]") ?? panel.current?.querySelector("input"))?.focus();
    else addButton.current?.focus();
  }, [adding]);

  async function remove(account) {
    if (!window.confirm(removeQuestion(account.email_address))) return;
    setRemoving(account.id);
    setError(null);
    try {
      await api.accountRemove({ accountId: account.id });
      await onChanged();
    } catch (failure) {
      setError(errorText(failure));
    } finally {
      setRemoving(null);
    }
  }

  return (
    <DialogFrame label="Mail accounts" className="max-w-2xl">
      {adding ? (
        <div ref={panel} className="overflow-y-auto p-5">
          <AddAccountForm
            onAdded={async () => {
              await onChanged();
              setAdding(false);
            }}
            onCancel={() => setAdding(false)}
          />
        </div>
      ) : (
        <>
          <div className="flex items-center justify-between border-b border-ink-800 px-5 py-3">
            <h2 className="text-base font-semibold text-ink-50">Mail accounts</h2>
            <IconCloseButton onClick={onClose} />
          </div>
          <div className="flex flex-col gap-3 overflow-y-auto px-5 py-4">
            <ul className="flex flex-col divide-y divide-ink-800">
              {accounts.map((account) => (
                <li key={account.id} className="flex items-center justify-between gap-3 py-2">
                  <div className="min-w-0">
                    <div className="truncate text-sm text-ink-50">{account.display_name || account.email_address}</div>
                    <div className="truncate text-xs text-ink-400">{account.email_address}</div>
                  </div>
                  <button
                    type="button"
                    className={buttonClass.quiet}
                    title={`Remove ${account.email_address}`}
                    aria-label={`Remove ${account.email_address}`}
                    disabled={removing === account.id}
                    onClick={() => remove(account)}
                  >
                    <TrashIcon />
                  </button>
                </li>
              ))}
            </ul>
            <button
              ref={addButton}
              type="button"
              className={`${buttonClass.secondary} w-full`}
              onClick={() => setAdding(true)}
            >
              Add account
            </button>
            {error && (
              <StatusBox tone="bad" role="alert">
                {error}
              </StatusBox>
            )}
          </div>
        </>
      )}
    </DialogFrame>
  );
}
