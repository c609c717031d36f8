// The search box above the message list.
import { CloseIcon, SearchIcon } from "../ui/icons.jsx";

export default function SearchBox({ value, onChange }) {
  return (
    <div className="relative">
      <SearchIcon className="pointer-events-none absolute left-2.5 top-1/2 size-4 -translate-y-1/2 text-ink-500" />
      <input
        type="search"
        aria-label="Search mail"
        placeholder="Search mail"
        value={value}
        onChange={(event) => onChange(event.target.value)}
        className={
          "w-full rounded-md border border-ink-700 bg-ink-900 py-1.5 pl-8 pr-8 text-sm text-ink-50 " +
          "placeholder:text-ink-500 focus:border-accent-500 focus:outline-none [&::-webkit-search-cancel-button]:hidden"
        }
      />
      {value !== "" && (
        <button
          type="button"
          title="Clear search"
          aria-label="Clear search"
          className={
            "absolute right-1.5 top-1/2 -translate-y-1/2 rounded p-1 text-ink-400 hover:bg-ink-800 hover:text-ink-100"
          }
          onClick={() => onChange("")}
        >
          <CloseIcon className="size-3.5" />
        </button>
      )}
    </div>
  );
}
