// The settings dialog: loads the settings and the lock state together, holds
// the app-lock section, and sends all six settings on every change.
import { useEffect, useState } from "react";
import AppLockSection from "../lock/AppLockSection.jsx";
import { api } from "../lib/api.js";
import { errorText } from "../lib/errors.js";
import { CloseIcon, WarningIcon } from "../ui/icons.jsx";
import { DialogFrame, buttonClass } from "../ui/parts.jsx";

const INITIAL_LOCK = { armed: false, formOpen: false, pin: "", repeated: "", code: null, saved: false };

export default function SettingsDialog({ onClose, onLockChanged }) {
  const [settings, setSettings] = useState(null);
  const [error, setError] = useState(null);
  const [lock, setLock] = useState(INITIAL_LOCK);

  useEffect(() => {
    let live = true;
    Promise.all([api.settingsGet(), api.applockStatus()]).then(
      ([loaded, status]) => {
        if (!live) return;
        setSettings(loaded);
        setLock((current) => ({ ...current, armed: status.armed }));
      },
      (failure) => live && setError(errorText(failure)),
    );
    return () => {
      live = false;
    };
  }, []);

  // Shows the change at once; the stored (clamped) values then replace it.
  async function change(key, value) {
    const next = { ...settings, [key]: value };
    setSettings(next);
    try {
      setSettings(await api.settingsSet(next));
    } catch (failure) {
      setError(errorText(failure));
    }
  }

  if (!settings) {
    return (
      <div className="fixed inset-0 z-40 flex flex-col items-center justify-center gap-3 bg-ink-950/70 animate-fade-in">
        <p className="text-sm text-ink-300">{error ?? "Loading settings…"}</p>
        {error && (
          <button type="button" className={buttonClass.secondary} onClick={onClose}>
            Close
          </button>
        )}
      </div>
    );
  }

  return (
    <DialogFrame label="Settings" className="max-w-xl">
      <div className="flex items-center justify-between border-b border-ink-800 px-5 py-3">
        <h2 className="text-base font-semibold text-ink-50">Settings</h2>
        <button type="button" className={buttonClass.quiet} onClick={onClose} title="Close">
          <CloseIcon />
          Close
        </button>
      </div>
      <div className="flex flex-col gap-6 overflow-y-auto px-5 py-4">
        {error && (
          <p role="alert" className="flex items-center gap-2 text-sm text-bad-500">
            <WarningIcon />
            <span>{error}</span>
          </p>
        )}
        <AppLockSection
          lock={lock}
          setLock={setLock}
          autoLockSecs={settings.auto_lock_after_secs}
          onAutoLockChange={(value) => change("auto_lock_after_secs", value)}
          onError={setError}
          onLockChanged={onLockChanged}
        />
        {/* The notification and sync sections follow the app lock here. */}
      </div>
    </DialogFrame>
  );
}
