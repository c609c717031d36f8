// The idle auto-lock: activity on the window postpones it; a check every
// 15 seconds locks once the chosen idle time has passed. The back end never
// locks by itself. Input inside the message frame, whose sandbox runs no
// script, reaches the page only through the shell, which sees every input
// event of the window and tells the page with a "larkspine-activity" event.
// Idleness is the longer of two spans since the last activity: the page's
// monotonic clock's, which a step of the wall clock (a correction by the
// network time service) cannot shorten, and the wall clock's, which goes on
// while the machine sleeps and the monotonic clock stands still. So a sleep
// past the idle time locks on waking, and a step back never holds it off.
// An input that comes once the idle time has passed by either clock (the
// first key press after waking, before the next check) is not counted as
// activity until a check has run: that check locks first.

export const IDLE_TICK_MS = 15_000;
export const SHELL_ACTIVITY_EVENT = "larkspine-activity";
export const ACTIVITY_EVENTS = ["pointerdown", "keydown", "wheel", "focus", SHELL_ACTIVITY_EVENT];

// Starts the watch; returns the function that stops it.
export function startIdleLock({
  api,
  target,
  onLocked,
  now = () => performance.now(),
  wallNow = () => Date.now(),
}) {
  let lastActivity = now();
  let lastActivityWall = wallNow();
  let stopped = false;
  // The idle limit the last check read (ms), and the check an input started.
  let limitMs = null;
  let inputCheck = null;
  const idleMs = () => Math.max(now() - lastActivity, wallNow() - lastActivityWall);
  const countActivity = () => {
    lastActivity = now();
    lastActivityWall = wallNow();
  };

  // Locks when the limit has passed; answers whether it locked.
  const check = async () => {
    const settings = await api.settingsGet();
    const limitSecs = settings.auto_lock_after_secs;
    limitMs = limitSecs ? limitSecs * 1000 : null;
    if (!limitSecs) return false;
    const status = await api.applockStatus();
    if (!status.armed || !status.unlocked) return false;
    if (idleMs() < limitSecs * 1000) return false;
    await api.applockLock();
    if (!stopped) onLocked();
    return true;
  };
  const tick = async () => {
    try {
      await check();
    } catch {
      // A failed check is ignored; the next tick tries again.
    }
  };
  const markActivity = () => {
    if (inputCheck) return;
    if (limitMs === null || idleMs() < limitMs) {
      countActivity();
      return;
    }
    // Idle past the limit already: the input counts only if the check does not lock.
    inputCheck = check()
      .then((locked) => {
        if (!locked) countActivity();
      })
      .catch(() => {
        // Not counted: the next tick checks again.
      })
      .finally(() => {
        inputCheck = null;
      });
  };
  for (const name of ACTIVITY_EVENTS) target.addEventListener(name, markActivity, true);

  const timer = setInterval(tick, IDLE_TICK_MS);

  return () => {
    stopped = true;
    clearInterval(timer);
    for (const name of ACTIVITY_EVENTS) target.removeEventListener(name, markActivity, true);
  };
}
