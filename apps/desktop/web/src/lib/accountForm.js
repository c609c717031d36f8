// The add-account form's rules, apart from the component: the preset fill,
// the security choices and the record sent to account_add.

export const TLS_CHOICES = [
  ["implicit", "TLS from the first byte (IMAPS 993 / SMTPS 465) — recommended"],
  ["start_tls_required", "Plaintext then STARTTLS (port 143 / 587)"],
  ["plaintext_localhost_only", "Plaintext — localhost only (test servers)"],
];

export const EMPTY_FORM = {
  name: "",
  email: "",
  password: "",
  username: "",
  imapHost: "",
  imapPort: "993",
  imapTls: "implicit",
  smtpHost: "",
  smtpPort: "465",
  smtpTls: "implicit",
  filledFromPreset: false,
  preset: null,
};

// The fields to change after the preset, a host field or the filled flag
// changed; none when nothing changes. Only a preset with a mailbox counts.
export function presetFill(form, preset) {
  const counts = preset?.has_mailbox === true;
  if (!counts) {
    return form.filledFromPreset ? { imapHost: "", smtpHost: "", filledFromPreset: false } : null;
  }
  if (!form.filledFromPreset && (form.imapHost !== "" || form.smtpHost !== "")) return null;
  return {
    imapHost: preset.imap_host,
    imapPort: String(preset.imap_port),
    imapTls: preset.imap_tls,
    smtpHost: preset.smtp_host,
    smtpPort: String(preset.smtp_port),
    smtpTls: preset.smtp_tls,
    filledFromPreset: true,
  };
}

const FILL_TRIGGERS = ["preset", "imapHost", "smtpHost", "filledFromPreset"];

// The form after a change: the fill rule runs in the same step whenever the
// preset, a host field or the filled flag changed (a port or security edit
// alone never brings the preset's values back).
export function updateForm(current, changes) {
  const next = { ...current, ...changes };
  if (!FILL_TRIGGERS.some((key) => next[key] !== current[key])) return next;
  const fill = presetFill(next, next.preset);
  return fill ? { ...next, ...fill } : next;
}

// An emptied or unreadable port is sent as 0.
function portNumber(text) {
  const port = Number.parseInt(String(text).trim(), 10);
  return Number.isFinite(port) ? port : 0;
}

// The AccountSetupInput, its keys in the order the back end reads them.
export function accountSetupInput(form) {
  const email = form.email.trim();
  return {
    display_name: form.name.trim() || email,
    email_address: email,
    imap_host: form.imapHost.trim(),
    imap_port: portNumber(form.imapPort),
    imap_tls: form.imapTls,
    smtp_host: form.smtpHost.trim(),
    smtp_port: portNumber(form.smtpPort),
    smtp_tls: form.smtpTls,
    username: form.username.trim(),
    password: form.password,
  };
}
