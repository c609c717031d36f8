// A labelled choice among value and label pairs; the chosen value is passed on as a number.
// A stored value that is none of the options shows no option as chosen.
import { useId } from "react";
import { Select } from "../ui/parts.jsx";

export default function SettingChoice({ label, options, selected, onSelect }) {
  const id = useId();
  const known = options.some(([value]) => value === selected);
  return (
    <div className="flex items-center justify-between gap-4 text-sm">
      <label htmlFor={id} className="text-ink-200">
        {label}
      </label>
      <Select
        id={id}
        className="w-48"
        value={known ? String(selected) : ""}
        onChange={(event) => onSelect(Number(event.target.value))}
      >
        {!known && <option value="" disabled hidden />}
        {options.map(([value, text]) => (
          <option key={value} value={String(value)}>
            {text}
          </option>
        ))}
      </Select>
    </div>
  );
}
