// The protection box: what the security view says, in its colour, with the
// signer, learned key, key change and warnings under it.
import { LockIcon, LockOpenIcon, WarningIcon } from "../ui/icons.jsx";
import { protectionLines, protectionSummary } from "./protection.js";

const TONE = {
  good: "border-good-500/60 bg-good-500/15",
  warn: "border-warn-500/60 bg-warn-500/15",
  bad: "border-bad-500/60 bg-bad-500/15",
  neutral: "border-ink-700 bg-ink-900",
};
const ICON_TONE = { good: "text-good-500", warn: "text-warn-500", bad: "text-bad-500", neutral: "text-ink-400" };
const ICONS = { warning: WarningIcon, lock: LockIcon, unlock: LockOpenIcon };

export default function ProtectionBox({ message }) {
  const summary = protectionSummary(message.encryption);
  const Icon = ICONS[summary.icon];
  return (
    <section
      aria-label="Protection"
      data-tone={summary.tone}
      className={`flex flex-col gap-1 rounded-md border px-3 py-2 text-sm ${TONE[summary.tone]}`}
    >
      <p className="flex items-center gap-2 font-medium text-ink-50">
        <Icon className={`size-4 ${ICON_TONE[summary.tone]}`} />
        <span>{summary.label}</span>
      </p>
      <p className="text-ink-200">{summary.detail}</p>
      {protectionLines(message).map((line, index) => (
        <p key={index} className="break-all font-mono text-xs text-ink-300">
          {line}
        </p>
      ))}
    </section>
  );
}
