// The add-account form: the provider preset for the typed address fills the
// server settings; the back end tests the connection while adding.
import { useEffect, useRef, useState } from "react";
import { api } from "../lib/api.js";
import { errorText } from "../lib/errors.js";
import { EMPTY_FORM, TLS_CHOICES, accountSetupInput, updateForm } from "../lib/accountForm.js";
import { ChevronIcon } from "../ui/icons.jsx";
import { Field, IconCloseButton, Select, StatusBox, buttonClass, inputClass } from "../ui/parts.jsx";

const EXAMPLE_ADDRESS = "ada@example.org";
export const MISSING_SERVERS_TEXT = "Enter the incoming and outgoing mail servers.";

function ServerBox({ title, prefix, form, set, hostPlaceholder }) {
  return (
    <fieldset className="grid grid-cols-[1fr_6rem] gap-3 rounded-md border border-ink-800 p-3">
      <legend className="px-1 text-xs font-semibold uppercase tracking-wide text-ink-400">{title}</legend>
      <Field label="Server">
        <input
          className={inputClass}
          required
          placeholder={hostPlaceholder}
          value={form[`${prefix}Host`]}
          onChange={(event) => set({ [`${prefix}Host`]: event.target.value })}
        />
      </Field>
      <Field label="Port">
        <input
          className={inputClass}
          type="number"
          min="0"
          max="65535"
          required
          value={form[`${prefix}Port`]}
          onChange={(event) => set({ [`${prefix}Port`]: event.target.value })}
        />
      </Field>
      <div className="col-span-2">
        <Field label="Encryption">
          <Select value={form[`${prefix}Tls`]} onChange={(event) => set({ [`${prefix}Tls`]: event.target.value })}>
            {TLS_CHOICES.map(([value, label]) => (
              <option key={value} value={value}>
                {label}
              </option>
            ))}
          </Select>
        </Field>
      </div>
    </fieldset>
  );
}

export default function AddAccountForm({ onAdded, onCancel }) {
  const [form, setForm] = useState(EMPTY_FORM);
  const preset = form.preset;
  const [showServers, setShowServers] = useState(false);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState(null);
  const lookup = useRef(0);
  const set = (changes) => setForm((current) => updateForm(current, changes));
  // The form starts in the address, the one field every account needs.
  const address = useRef(null);
  useEffect(() => address.current?.focus(), []);

  // Every change of the address asks again; a reply for an older text is dropped.
  async function changeEmail(text) {
    set({ email: text });
    const request = ++lookup.current;
    const address = text.trim();
    if (!address.includes("@")) {
      set({ preset: null });
      return;
    }
    let answer = null;
    try {
      answer = await api.providerPreset({ address });
    } catch {
      answer = null;
    }
    if (request === lookup.current) set({ preset: answer ?? null });
  }

  async function submit(event) {
    event.preventDefault();
    if (form.imapHost.trim() === "" || form.smtpHost.trim() === "") {
      setShowServers(true);
      setError(MISSING_SERVERS_TEXT);
      return;
    }
    setBusy(true);
    setError(null);
    try {
      await api.accountAdd({ input: accountSetupInput(form) });
      await onAdded();
    } catch (failure) {
      setError(errorText(failure));
    } finally {
      setBusy(false);
    }
  }

  return (
    <form className="flex flex-col gap-4" onSubmit={submit} aria-label="Add a mail account">
      <div className="flex items-center justify-between">
        <h2 className="text-lg font-semibold text-ink-50">Add a mail account</h2>
        {onCancel && (
          <IconCloseButton onClick={onCancel} />
        )}
      </div>
      <Field label="Your name">
        <input
          className={inputClass}
          placeholder="Ada Lovelace"
          autoComplete="name"
          value={form.name}
          onChange={(event) => set({ name: event.target.value })}
        />
      </Field>
      <Field label="Email address">
        <input
          className={inputClass}
          type="email"
          required
          placeholder={EXAMPLE_ADDRESS}
          autoComplete="email"
          ref={address}
          data-autofocus
          value={form.email}
          onChange={(event) => changeEmail(event.target.value)}
        />
      </Field>
      {preset && (
        <p data-testid="preset-line" className={`text-sm ${preset.has_mailbox ? "text-ink-400" : "text-warn-500"}`}>
          {`${preset.label}. ${preset.note}`}
        </p>
      )}
      <Field label="App password">
        <input
          className={inputClass}
          type="password"
          required
          autoComplete="current-password"
          value={form.password}
          onChange={(event) => set({ password: event.target.value })}
        />
      </Field>
      <button
        type="button"
        className={`${buttonClass.quiet} self-start`}
        aria-expanded={showServers}
        onClick={() => setShowServers((shown) => !shown)}
      >
        Server settings
        <ChevronIcon up={showServers} />
      </button>
      {showServers && (
        <div className="flex flex-col gap-4 animate-fade-in">
          <Field label="Login username (leave blank to use the email address)">
            <input
              className={inputClass}
              placeholder={form.email.trim() || EXAMPLE_ADDRESS}
              autoComplete="username"
              value={form.username}
              onChange={(event) => set({ username: event.target.value })}
            />
          </Field>
          <ServerBox title="Incoming (IMAP)" prefix="imap" form={form} set={set} hostPlaceholder="imap.example.org" />
          <ServerBox title="Outgoing (SMTP)" prefix="smtp" form={form} set={set} hostPlaceholder="smtp.example.org" />
        </div>
      )}
      {error && (
        <StatusBox tone="bad" role="alert">
          {error}
        </StatusBox>
      )}
      <button type="submit" className={buttonClass.primary} disabled={busy}>
        {busy ? "Connecting…" : "Connect account"}
      </button>
    </form>
  );
}
