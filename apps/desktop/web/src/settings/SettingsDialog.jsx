// The settings dialog: loads the settings and the lock state together, holds
// the app-lock section, and sends all six settings on every change.
import { useEffect, useRef, useState } from "react";
import AppLockSection from "../lock/AppLockSection.jsx";
import { api } from "../lib/api.js";
import { errorText } from "../lib/errors.js";
import { CloseIcon, WarningIcon } from "../ui/icons.jsx";
import { useModalDialog } from "../ui/modal.js";
import { DialogFrame, buttonClass } from "../ui/parts.jsx";
import SettingChoice from "./SettingChoice.jsx";
import SettingToggle from "./SettingToggle.jsx";

export const SYNC_INTERVAL_CHOICES = [
  [60, "Every minute"],
  [300, "Every 5 minutes"],
  [900, "Every 15 minutes"],
  [3600, "Every hour"],
];

export const FETCH_LIMIT_CHOICES = [25, 50, 100, 200].map((count) => [count, `${count} most recent`]);

function Section({ id, title, children }) {
  return (
    <section aria-labelledby={id} className="flex flex-col gap-3">
      <h3 id={id} className="text-sm font-semibold uppercase tracking-wide text-ink-400">
        {title}
      </h3>
      {children}
    </section>
  );
}

// Until the settings are there: a dimmed window, modal like the panel.
function LoadingOverlay({ error, onClose }) {
  const overlay = useRef(null);
  useModalDialog(overlay, onClose);
  return (
    <div
      ref={overlay}
      role="dialog"
      aria-modal="true"
      aria-label="Settings"
      className="fixed inset-0 z-40 flex flex-col items-center justify-center gap-3 bg-ink-950/70 animate-fade-in"
    >
      <p className="text-sm text-ink-300">{error ?? "Loading settings…"}</p>
      {error && (
        <button type="button" className={buttonClass.secondary} onClick={onClose}>
          Close
        </button>
      )}
    </div>
  );
}

const INITIAL_LOCK = { armed: false, formOpen: false, pin: "", repeated: "", code: null, saved: false, arming: false };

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
      setSettings(await api.settingsSet({ settings: next }));
    } catch (failure) {
      setError(errorText(failure));
    }
  }

  if (!settings) return <LoadingOverlay error={error} onClose={onClose} />;

  // While the lock is being set up the dialog cannot close: its answer, the
  // recovery code, is shown only here.
  const close = () => {
    if (!lock.arming) onClose();
  };

  return (
    <DialogFrame label="Settings" className="max-w-xl" onEscape={close}>
      <div className="flex items-center justify-between border-b border-ink-800 px-5 py-3">
        <h2 className="text-base font-semibold text-ink-50">Settings</h2>
        <button type="button" className={buttonClass.quiet} onClick={close} disabled={lock.arming} title="Close">
          <CloseIcon />
          Close
        </button>
      </div>
      <div className="flex flex-col gap-6 overflow-y-auto px-5 py-4">
        {error && (
          <p role="alert" className="flex items-center gap-2 text-sm text-bad-500">
            <WarningIcon />
            <span className="text-ink-100">{error}</span>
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
        <Section id="notifications-heading" title="Notifications">
          <SettingToggle
            label="Tell me when new mail arrives"
            detail="A count only. Subjects and senders are never put in a notification."
            checked={settings.new_mail_notifications}
            onChange={(value) => change("new_mail_notifications", value)}
          />
          <SettingToggle
            label="Name the account in notifications"
            detail="Off means the notification says only that mail arrived, not which mailbox."
            checked={settings.show_account_in_notifications}
            onChange={(value) => change("show_account_in_notifications", value)}
          />
        </Section>
        <Section id="sync-heading" title="Sync and network">
          <SettingToggle
            label="Check for mail in the background"
            detail="Off means Quillpost only collects mail when you ask it to. While off it never reads your keychain on a timer."
            checked={settings.background_sync_enabled}
            onChange={(value) => change("background_sync_enabled", value)}
          />
          {settings.background_sync_enabled && (
            <SettingChoice
              label="How often"
              options={SYNC_INTERVAL_CHOICES}
              selected={settings.sync_interval_secs}
              onSelect={(value) => change("sync_interval_secs", value)}
            />
          )}
          <SettingChoice
            label="Messages to load"
            options={FETCH_LIMIT_CHOICES}
            selected={settings.message_fetch_limit}
            onSelect={(value) => change("message_fetch_limit", value)}
          />
          <p className="text-xs text-ink-400">Background checks pause while the app lock is on and Quillpost is locked.</p>
        </Section>
      </div>
    </DialogFrame>
  );
}
