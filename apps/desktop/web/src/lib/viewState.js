// The four view states of MailApp and the events that move between them.

export const VIEW_TRANSITIONS = {
  loading: {
    "lock-closed": "locked",
    "accounts-none": "no-accounts",
    "accounts-some": "ready",
    "startup-failed": "no-accounts",
  },
  locked: { unlocked: "loading" },
  "no-accounts": { "accounts-some": "ready" },
  ready: {
    "idle-locked": "locked",
    "lock-closed": "locked",
    "accounts-none": "no-accounts",
  },
};

// An event the current state does not know leaves it as it is.
export function nextViewState(state, event) {
  return VIEW_TRANSITIONS[state]?.[event] ?? state;
}

// The account that stays current after the accounts were listed again.
export function pickCurrentAccount(accounts, currentId) {
  if (accounts.length === 0) return null;
  return accounts.some((account) => account.id === currentId) ? currentId : accounts[0].id;
}
