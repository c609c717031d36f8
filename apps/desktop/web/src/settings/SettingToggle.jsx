// A labelled tick box with a line of detail under the label.
export default function SettingToggle({ label, detail, checked, onChange }) {
  return (
    <label className="flex items-start gap-3 text-sm">
      <input
        type="checkbox"
        className="mt-0.5 size-4 shrink-0 accent-accent-500"
        checked={checked}
        onChange={(event) => onChange(event.target.checked)}
      />
      <span className="flex flex-col gap-0.5">
        <span className="text-ink-100">{label}</span>
        <span className="text-xs text-ink-400">{detail}</span>
      </span>
    </label>
  );
}
