// The "App lock" section of the settings dialog: turn the lock on with a PIN,
// show the recovery code, lock now, turn it off, and the idle time-out.
import { useState } from "react";
import { api } from "../lib/api.js";
import { errorText } from "../lib/errors.js";
import { groupRecoveryCode } from "../lib/recoveryCode.js";
import SettingChoice from "../settings/SettingChoice.jsx";
import { CheckIcon, LockIcon, LockOpenIcon } from "../ui/icons.jsx";
import { Field, buttonClass, inputClass } from "../ui/parts.jsx";

export const MIN_PIN_LENGTH = 6;

export const IDLE_CHOICES = [
  [60, "After 1 minute"],
  [300, "After 5 minutes"],
  [900, "After 15 minutes"],
  [3600, "After an hour"],
  [0, "Never"],
];

// The refusal of a new PIN before anything is sent, or none.
export function pinProblem(pin, repeated) {
  if (pin.length < MIN_PIN_LENGTH) return "Use at least 6 characters.";
  if (pin !== repeated) return "The two entries do not match.";
  return null;
}

// `lock` is the section's state, kept by the settings dialog for its lifetime.
export default function AppLockSection({ lock, setLock, autoLockSecs, onAutoLockChange, onError, onLockChanged }) {
  const [busy, setBusy] = useState(false);
  const update = (changes) => setLock((current) => ({ ...current, ...changes }));

  async function arm() {
    // One arm at a time: the lock opens with the PIN of the arm under way.
    if (lock.arming) return;
    const problem = pinProblem(lock.pin, lock.repeated);
    if (problem) {
      onError(problem);
      return;
    }
    setBusy(true);
    // The settings dialog stays open while this is set, so that the recovery
    // code the arm answers is shown: the lock is armed the moment it answers.
    update({ arming: true });
    onError(null);
    try {
      const code = await api.applockArm({ pin: lock.pin });
      update({ armed: true, code, saved: false, pin: "", repeated: "", arming: false });
      await onLockChanged();
    } catch (failure) {
      update({ arming: false });
      onError(errorText(failure));
    } finally {
      setBusy(false);
    }
  }

  async function showRecoveryCode() {
    try {
      const code = await api.applockRecoveryCode();
      update({ code, saved: true });
    } catch (failure) {
      onError(errorText(failure));
    }
  }

  async function lockNow() {
    try {
      await api.applockLock();
    } catch {
      // The lock command only clears memory; the status check below decides.
    }
    await onLockChanged();
  }

  async function disarm() {
    setBusy(true);
    onError(null);
    try {
      await api.applockDisarm();
      update({ armed: false, code: null, saved: false });
      await onLockChanged();
    } catch (failure) {
      onError(errorText(failure));
    } finally {
      setBusy(false);
    }
  }

  return (
    <section aria-labelledby="app-lock-heading" className="flex flex-col gap-3">
      <h3 id="app-lock-heading" className="text-sm font-semibold uppercase tracking-wide text-ink-400">
        App lock
      </h3>
      <p className="flex items-start gap-2 text-sm text-ink-200">
        {lock.armed ? (
          <CheckIcon className="size-4 mt-0.5 text-good-500" />
        ) : (
          <LockOpenIcon className="size-4 mt-0.5 text-ink-400" />
        )}
        <span>
          {lock.armed
            ? "On. Your OpenPGP key is sealed until you enter your PIN, and Quillpost refuses every mail action while locked."
            : "Off. Your OpenPGP key is protected only by this computer’s own login and its keychain."}
        </span>
      </p>

      {lock.code && (
        <div className="flex flex-col gap-2 rounded-md border border-warn-500/60 bg-warn-500/15 p-3 text-sm">
          <strong className="text-ink-50">Save your recovery code</strong>
          <p className="text-ink-200">
            Write this down and keep it where you keep passwords. It is the only way back into your mailbox if you
            forget your PIN.
          </p>
          <code data-testid="recovery-code" className="select-all font-mono text-base tracking-wider text-ink-50">
            {groupRecoveryCode(lock.code)}
          </code>
          <div className="flex items-center justify-between">
            <label className="flex items-center gap-2 text-ink-200">
              <input type="checkbox" className="accent-accent-500" checked={lock.saved} onChange={(event) => update({ saved: event.target.checked })} />
              I have saved it
            </label>
            <button
              type="button"
              className={buttonClass.secondary}
              disabled={!lock.saved}
              onClick={() => update({ code: null, saved: false })}
            >
              Done
            </button>
          </div>
        </div>
      )}

      {!lock.armed && !lock.formOpen && (
        <div>
          <button type="button" className={buttonClass.secondary} onClick={() => update({ formOpen: true })}>
            <LockIcon />
            Turn the app lock on
          </button>
        </div>
      )}

      {!lock.armed && lock.formOpen && (
        <form
          className="flex flex-col gap-2"
          onSubmit={(event) => {
            event.preventDefault();
            arm();
          }}
        >
          <p className="text-sm text-ink-300">The PIN encrypts the private key Quillpost uses to read your encrypted mail.</p>
          <Field label="New PIN">
            <input
              className={inputClass}
              type="password"
              autoComplete="new-password"
              placeholder="New PIN (at least 6 characters)"
              value={lock.pin}
              onChange={(event) => update({ pin: event.target.value })}
            />
          </Field>
          <Field label="Repeat the PIN">
            <input
              className={inputClass}
              type="password"
              autoComplete="new-password"
              placeholder="Repeat it"
              value={lock.repeated}
              onChange={(event) => update({ repeated: event.target.value })}
            />
          </Field>
          <div className="flex gap-2">
            <button type="submit" className={buttonClass.primary} disabled={busy}>
              {busy ? "Setting up…" : "Set PIN"}
            </button>
            {/* Off while arming, as Close is: the form stays with the PIN being set. */}
            <button
              type="button"
              className={buttonClass.secondary}
              disabled={lock.arming}
              onClick={() => update({ formOpen: false })}
            >
              Cancel
            </button>
          </div>
        </form>
      )}

      {lock.armed && (
        <>
          <div className="flex flex-wrap gap-2">
            <button type="button" className={buttonClass.secondary} onClick={showRecoveryCode}>
              Show recovery code
            </button>
            <button type="button" className={buttonClass.secondary} onClick={lockNow}>
              <LockIcon />
              Lock now
            </button>
            <button type="button" className={buttonClass.secondary} disabled={busy} onClick={disarm}>
              Turn the app lock off
            </button>
          </div>
          <SettingChoice
            label="Lock automatically when idle"
            options={IDLE_CHOICES}
            selected={autoLockSecs}
            onSelect={onAutoLockChange}
          />
        </>
      )}

      <p className="text-xs text-ink-400">
        The app lock protects your OpenPGP key and this app. Your mail-account passwords stay in the operating system’s
        keychain, protected by your computer login — so this stops someone using your unlocked computer, and does not
        stop someone who can already read your keychain.
      </p>
    </section>
  );
}
