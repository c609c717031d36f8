// The keys dialog: import a contact's OpenPGP public key for the current
// account, show its fingerprint, and mark it verified by fingerprint. The
// import never fills the fingerprint to verify: Verify compares only what the
// person typed or pasted, taken from the contact by another way, so that one
// click cannot vouch for a key nobody compared.
import { useState } from "react";
import { api } from "../lib/api.js";
import { errorText } from "../lib/errors.js";
import { CloseIcon } from "../ui/icons.jsx";
import { DialogFrame, Field, StatusBox, buttonClass, inputClass } from "../ui/parts.jsx";

export const COMPARE_HINT =
  "To verify this key, ask the contact for their fingerprint another way (in person or by phone), type or paste it under Fingerprint and press Verify.";

export default function KeysDialog({ accountId, onClose }) {
  const [address, setAddress] = useState("");
  const [publicKey, setPublicKey] = useState("");
  const [fingerprint, setFingerprint] = useState("");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState(null);
  const [notice, setNotice] = useState(null);

  async function run(call, onDone) {
    setBusy(true);
    setError(null);
    setNotice(null);
    try {
      onDone(await call());
    } catch (failure) {
      setError(errorText(failure));
    } finally {
      setBusy(false);
    }
  }

  const importKey = () =>
    run(
      () => api.pgpImportPeerKey({ input: { account_id: accountId, address, public_key: publicKey } }),
      (imported) => setNotice({ text: `Imported ${imported.fingerprint}`, imported: true }),
    );

  const verifyKey = () =>
    run(
      () => api.pgpVerifyPeerKey({ input: { account_id: accountId, address, fingerprint } }),
      () => setNotice({ text: "Key verified", imported: false }),
    );

  return (
    <DialogFrame label="PGP keys" className="max-w-xl" onEscape={onClose}>
      <div className="flex items-center justify-between border-b border-ink-800 px-5 py-3">
        <h2 className="text-base font-semibold text-ink-50">PGP keys</h2>
        <button type="button" className={buttonClass.quiet} onClick={onClose} title="Close">
          <CloseIcon />
          Close
        </button>
      </div>
      <form
        className="flex flex-col gap-3 overflow-y-auto px-5 py-4"
        onSubmit={(event) => {
          event.preventDefault();
          importKey();
        }}
      >
        <Field label="Contact email">
          <input className={inputClass} type="email" required value={address} onChange={(e) => setAddress(e.target.value)} />
        </Field>
        <Field label="Public key block">
          <textarea
            className={`${inputClass} h-48 resize-none font-mono text-xs`}
            required
            spellCheck={false}
            value={publicKey}
            onChange={(e) => setPublicKey(e.target.value)}
          />
        </Field>
        <Field label="Fingerprint">
          <input
            className={`${inputClass} font-mono`}
            spellCheck={false}
            value={fingerprint}
            onChange={(e) => setFingerprint(e.target.value)}
          />
        </Field>
        {error && (
          <StatusBox tone="bad" role="alert">
            {error}
          </StatusBox>
        )}
        {notice && (
          <StatusBox tone="good" role="status" className="break-all">
            {notice.text}
          </StatusBox>
        )}
        {notice?.imported && <p className="text-sm text-ink-300">{COMPARE_HINT}</p>}
        <div className="flex justify-end gap-2">
          <button
            type="button"
            className={buttonClass.secondary}
            disabled={busy || !address || !fingerprint}
            onClick={verifyKey}
          >
            Verify
          </button>
          <button type="submit" className={buttonClass.primary} disabled={busy}>
            Import
          </button>
        </div>
      </form>
    </DialogFrame>
  );
}
