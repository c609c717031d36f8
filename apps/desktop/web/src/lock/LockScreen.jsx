// Fills the window while the app is locked: unlock by PIN or recovery code,
// or start again without the key after typing ERASE.
import { useState } from "react";
import { api } from "../lib/api.js";
import { errorText } from "../lib/errors.js";
import { KeyIcon, LockIcon, WarningIcon } from "../ui/icons.jsx";
import { Field, buttonClass, inputClass } from "../ui/parts.jsx";

export const CONFIRM_WORD = "ERASE";

export function confirmsReset(typed) {
  return typed.trim().toUpperCase() === CONFIRM_WORD;
}

export default function LockScreen({ onUnlocked }) {
  const [secret, setSecret] = useState("");
  const [factor, setFactor] = useState("pin");
  const [error, setError] = useState(null);
  const [busy, setBusy] = useState(false);
  const [confirming, setConfirming] = useState(false);
  const [confirmText, setConfirmText] = useState("");
  const usingPin = factor === "pin";

  async function unlock(event) {
    event.preventDefault();
    if (busy || secret.trim() === "") return;
    setBusy(true);
    try {
      // Sent as typed: the back end normalises recovery codes.
      await api.applockUnlock({ secret, factor });
      setSecret("");
      await onUnlocked();
    } catch (failure) {
      setSecret("");
      setError(errorText(failure));
    } finally {
      setBusy(false);
    }
  }

  async function reset() {
    setBusy(true);
    try {
      await api.applockReset();
      await onUnlocked();
    } catch (failure) {
      setError(errorText(failure));
    } finally {
      setConfirming(false);
      setBusy(false);
    }
  }

  function switchFactor() {
    setFactor(usingPin ? "recovery" : "pin");
    setSecret("");
    setError(null);
  }

  return (
    <div className="flex h-full items-center justify-center p-6 animate-fade-in">
      <div className="w-full max-w-md rounded-lg border border-ink-800 bg-ink-900 p-8 shadow-2xl">
        {confirming ? (
          <div className="flex flex-col gap-4" aria-label="Reset confirmation">
            <div className="flex items-center gap-3 text-warn-500">
              <WarningIcon className="size-6" />
              <h1 className="text-lg font-semibold text-ink-50">Start again without your key?</h1>
            </div>
            <p className="text-sm text-ink-300">
              Your PIN and recovery code are the only things that can open your private key. Without them it cannot be
              recovered — not by you, and not by us.
            </p>
            <p className="text-sm text-ink-300">
              Continuing gives you a working app again with a new key. You will still be able to sign in to your mail
              accounts and read ordinary mail. You will permanently lose the ability to read messages that were
              encrypted to the old key.
            </p>
            <Field label="Confirmation">
              <input
                className={inputClass}
                placeholder="Type ERASE to confirm"
                value={confirmText}
                onChange={(event) => setConfirmText(event.target.value)}
                autoFocus
              />
            </Field>
            <div className="flex justify-end gap-2">
              <button type="button" className={buttonClass.secondary} onClick={() => setConfirming(false)}>
                Cancel
              </button>
              <button
                type="button"
                className={`${buttonClass.primary} bg-bad-500 hover:bg-bad-500/80`}
                disabled={busy || !confirmsReset(confirmText)}
                onClick={reset}
              >
                Erase key and start again
              </button>
            </div>
          </div>
        ) : (
          <form className="flex flex-col gap-4" onSubmit={unlock}>
            <div className="flex flex-col items-center gap-3 text-center">
              <div className="rounded-full bg-accent-900 p-3 text-accent-300">
                <LockIcon className="size-7" />
              </div>
              <h1 className="text-xl font-semibold text-ink-50">Quillpost is locked</h1>
              <p className="text-sm text-ink-300">
                {usingPin
                  ? "Enter your PIN to unlock your mailbox and your key."
                  : "Enter the recovery code you saved when you turned the lock on."}
              </p>
            </div>
            <Field label={usingPin ? "PIN" : "Recovery code"}>
              <input
                key={factor}
                className={`${inputClass} ${usingPin ? "" : "font-mono"}`}
                type={usingPin ? "password" : "text"}
                placeholder={usingPin ? "PIN" : "Recovery code"}
                autoComplete="off"
                spellCheck={false}
                value={secret}
                onChange={(event) => {
                  setSecret(event.target.value);
                  setError(null);
                }}
                autoFocus
              />
            </Field>
            {error && (
              <p role="alert" className="flex items-center gap-2 text-sm text-bad-500">
                <WarningIcon />
                <span className="text-ink-100">{error}</span>
              </p>
            )}
            <button type="submit" className={buttonClass.primary} disabled={busy || secret.trim() === ""}>
              {busy ? "Checking…" : "Unlock"}
            </button>
            <div className="flex items-center justify-between">
              <button type="button" className={buttonClass.quiet} onClick={switchFactor}>
                <KeyIcon />
                {usingPin ? "Use recovery code" : "Use PIN instead"}
              </button>
              <button type="button" className={buttonClass.link} onClick={() => setConfirming(true)}>
                I have lost both
              </button>
            </div>
          </form>
        )}
      </div>
    </div>
  );
}
