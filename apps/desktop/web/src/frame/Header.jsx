// The one row across the window: the title, the account choice and the five actions.
import { GearIcon, KeyIcon, PenIcon, PeopleIcon, RefreshIcon } from "../ui/icons.jsx";
import { Select, buttonClass } from "../ui/parts.jsx";

function HeaderButton({ label, icon: Icon, onClick, primary = false }) {
  return (
    <button
      type="button"
      className={primary ? buttonClass.primary : buttonClass.quiet}
      title={label}
      aria-label={label}
      onClick={onClick}
    >
      <Icon />
      <span className="hidden lg:inline">{label}</span>
    </button>
  );
}

export default function Header({ accounts, currentAccount, onAccountChange, actions }) {
  const current = accounts.find((account) => account.id === currentAccount);
  return (
    <header className="flex h-12 shrink-0 items-center justify-between gap-4 border-b border-ink-800 bg-ink-900 px-4">
      <div className="flex min-w-0 items-center gap-4">
        <h1 className="shrink-0 text-sm font-semibold text-ink-50">Larkspine Mail</h1>
        {accounts.length > 1 ? (
          <Select
            aria-label="Account"
            className="w-64 min-w-0"
            value={currentAccount ?? ""}
            onChange={(event) => onAccountChange(event.target.value)}
          >
            {accounts.map((account) => (
              <option key={account.id} value={account.id}>
                {account.email_address}
              </option>
            ))}
          </Select>
        ) : (
          current && <span className="truncate text-sm text-ink-300">{current.email_address}</span>
        )}
      </div>
      <nav className="flex items-center gap-1">
        <HeaderButton label="Refresh" icon={RefreshIcon} onClick={actions.refresh} />
        <HeaderButton label="Accounts" icon={PeopleIcon} onClick={actions.accounts} />
        <HeaderButton label="Settings" icon={GearIcon} onClick={actions.settings} />
        <HeaderButton label="Keys" icon={KeyIcon} onClick={actions.keys} />
        <span className="ml-2">
          <HeaderButton label="Compose" icon={PenIcon} onClick={actions.compose} primary />
        </span>
      </nav>
    </header>
  );
}
