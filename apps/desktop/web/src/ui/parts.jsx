// Shared building blocks: buttons, fields, tinted status boxes and dialog panels.
import { useRef } from "react";
import { CheckMarkIcon, ChevronIcon, CloseIcon } from "./icons.jsx";
import { useModalDialog } from "./modal.js";

export const buttonClass = {
  primary:
    "inline-flex items-center justify-center gap-2 rounded-md bg-accent-500 px-3 py-1.5 text-sm font-medium text-white hover:bg-accent-600 disabled:opacity-50",
  secondary:
    "inline-flex items-center justify-center gap-2 rounded-md border border-ink-700 bg-ink-900 px-3 py-1.5 text-sm text-ink-100 hover:bg-ink-800 disabled:opacity-50",
  quiet:
    "inline-flex items-center justify-center gap-1.5 rounded-md px-2 py-1 text-sm text-ink-300 hover:bg-ink-800 hover:text-ink-100 disabled:opacity-50",
  link: "text-sm text-ink-300 underline underline-offset-2 hover:text-ink-100",
};

export const inputClass =
  "w-full rounded-md border border-ink-700 bg-ink-900 px-3 py-2 text-sm text-ink-50 placeholder:text-ink-500 focus:border-accent-500 focus:outline-none";

// A drop-down in the page's own colours (the toolkit's native one is light).
export function Select({ className = "", children, ...rest }) {
  return (
    <div className={`relative ${className}`}>
      <select
        className="w-full appearance-none truncate rounded-md border border-ink-700 bg-ink-900 py-2 pl-3 pr-8 text-sm text-ink-50 focus:border-accent-500 focus:outline-none"
        {...rest}
      >
        {children}
      </select>
      <ChevronIcon className="pointer-events-none absolute right-2.5 top-1/2 size-4 -translate-y-1/2 text-ink-400" />
    </div>
  );
}

export function Field({ label, children }) {
  return (
    <label className="flex flex-col gap-1 text-sm text-ink-300">
      <span>{label}</span>
      {children}
    </label>
  );
}

const toneClass = {
  good: "border-good-500/60 bg-good-500/15 text-ink-50",
  warn: "border-warn-500/60 bg-warn-500/15 text-ink-50",
  bad: "border-bad-500/60 bg-bad-500/15 text-ink-50",
};

// A tinted box with a border of the same colour family.
export function StatusBox({ tone, children, className = "", ...rest }) {
  return (
    <div className={`rounded-md border px-3 py-2 text-sm ${toneClass[tone]} ${className}`} {...rest}>
      {children}
    </div>
  );
}

// A dialog's close control shown as an icon only; Escape runs it (see modal.js).
export function IconCloseButton({ onClick }) {
  return (
    <button
      type="button"
      className={buttonClass.quiet}
      title="Close"
      aria-label="Close"
      data-dialog-close
      onClick={onClick}
    >
      <CloseIcon />
    </button>
  );
}

// A modal panel over the main layout (see modal.js). Compose uses the lower
// layer; the other dialogs the upper one. Escape runs `onEscape` when given,
// else the panel's control marked data-dialog-close.
export function DialogFrame({ label, layer = "upper", className = "", onEscape, children }) {
  const z = layer === "lower" ? "z-30" : "z-40";
  const overlay = useRef(null);
  useModalDialog(overlay, onEscape);
  return (
    <div ref={overlay} className={`fixed inset-0 ${z} flex items-center justify-center bg-ink-950/70 p-6 animate-fade-in`}>
      <div
        role="dialog"
        aria-modal="true"
        aria-label={label}
        className={`flex max-h-[88vh] w-full flex-col overflow-hidden rounded-lg border border-ink-800 bg-ink-900 shadow-2xl animate-slide-up ${className}`}
      >
        {children}
      </div>
    </div>
  );
}

// A tick box in the page's colours (the toolkit's native one is light).
export function Checkbox({ className = "", ...rest }) {
  return (
    <span className={`relative inline-flex size-4 shrink-0 ${className}`}>
      <input
        type="checkbox"
        className={
          "peer size-4 appearance-none rounded border border-ink-600 bg-ink-900 checked:border-accent-500 " +
          "checked:bg-accent-500 hover:border-ink-400 focus-visible:outline-2 focus-visible:outline-accent-300"
        }
        {...rest}
      />
      <CheckMarkIcon className="pointer-events-none absolute inset-0 hidden size-4 text-white peer-checked:block" />
    </span>
  );
}
