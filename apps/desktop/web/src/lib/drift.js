// The notice shown when the built-in preset for an account's domain names
// another IMAP server than the one the account was set up with.
export function serverDriftNotice(account, preset) {
  if (!account || !preset || preset.has_mailbox !== true || !preset.imap_host) return null;
  if (preset.imap_host === account.imap_host) return null;
  return (
    `${account.email_address} is still set to ${account.imap_host}, ` +
    `but this domain's mail now lives at ${preset.imap_host}. ` +
    "Remove the account and add it again with the current server settings."
  );
}
