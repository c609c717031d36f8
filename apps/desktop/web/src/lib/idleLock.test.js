import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { startIdleLock } from "./idleLock.js";

function fakeApi({ autoLockSecs = 60, armed = true, unlocked = true, failSettings = 0 } = {}) {
  let failures = failSettings;
  return {
    settingsGet: vi.fn(async () => {
      if (failures-- > 0) throw new Error("settings unavailable");
      return { auto_lock_after_secs: autoLockSecs };
    }),
    applockStatus: vi.fn(async () => ({ armed, unlocked })),
    applockLock: vi.fn(async () => null),
  };
}

// Runs the watch for `seconds` and answers when it locked (seconds from the start), or null.
async function lockTime(api, { seconds = 300, activity = [] } = {}) {
  const onLocked = vi.fn();
  let lockedAt = null;
  const started = Date.now();
  onLocked.mockImplementation(() => (lockedAt ??= (Date.now() - started) / 1000));
  const stop = startIdleLock({ api, target: window, onLocked });
  for (let second = 1; second <= seconds; second += 1) {
    for (const [at, name] of activity) if (at === second) window.dispatchEvent(new Event(name));
    await vi.advanceTimersByTimeAsync(1000);
  }
  stop();
  return lockedAt;
}

describe("idle auto-lock", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it.each([
    ["locks on the tick that reaches the limit", {}, {}, 60],
    ["a key press 1 s before the limit postpones it a full period", {}, { activity: [[59, "keydown"]] }, 120],
    ["a pointer press counts as activity", {}, { activity: [[59, "pointerdown"]] }, 120],
    ["a wheel turn counts as activity", {}, { activity: [[59, "wheel"]] }, 120],
    ["a focus event counts as activity", {}, { activity: [[59, "focus"]] }, 120],
    ["the shell's report of input in the message frame counts", {}, { activity: [[59, "larkspine-activity"]] }, 120],
    ["comes up to 15 s late", { autoLockSecs: 61 }, {}, 75],
    ["never with the time-out 0", { autoLockSecs: 0 }, {}, null],
    ["never while the lock is not armed", { armed: false }, {}, null],
    ["never while already locked", { unlocked: false }, {}, null],
    ["a failed tick is ignored and the next one locks", { failSettings: 4 }, {}, 75],
  ])("%s", async (_, options, activity, expected) => {
    const api = fakeApi(options);
    expect(await lockTime(api, activity)).toBe(expected);
  });

  // The wall clock steps right after a key press at 20 s (checks every 15 s
  // from the start); the page's monotonic clock does not, as in a sleep, where
  // it stands still while the wall clock goes on. Answers the seconds from the
  // key press to the lock.
  it.each([
    ["an hour back does not hold the lock off", -3_600_000, 70],
    ["two hours ahead, a sleep past the limit, locks on the next check", 7_200_000, 10],
    ["half a minute ahead counts as idle time", 30_000, 40],
  ])("a step of the wall clock: %s", async (_, step, expected) => {
    const api = fakeApi();
    let lockedAt = null;
    const stop = startIdleLock({ api, target: window, onLocked: () => (lockedAt ??= performance.now()) });
    await vi.advanceTimersByTimeAsync(20_000);
    window.dispatchEvent(new Event("keydown"));
    const pressedAt = performance.now();
    vi.setSystemTime(Date.now() + step);
    for (let second = 0; second < 120 && lockedAt === null; second += 1) await vi.advanceTimersByTimeAsync(1000);
    stop();
    expect(lockedAt === null ? null : Math.round((lockedAt - pressedAt) / 1000)).toBe(expected);
  });

  // Idle past the limit between two checks: a wall-clock sleep of two hours
  // (the page's monotonic clock stands still), or the monotonic clock ahead
  // by 70 s while the checks were held back. An input 5 s after waking locks
  // at once instead of starting the idle time again. Answers the seconds from
  // waking to the lock.
  it.each([
    ["a focus after a sleep", "focus", "wall"],
    ["a key press after a sleep", "keydown", "wall"],
    ["a click after a sleep", "pointerdown", "wall"],
    ["a key press after the checks were held back", "keydown", "monotonic"],
    ["a click after the checks were held back", "pointerdown", "monotonic"],
  ])("%s locks before it counts as activity", async (_, name, clock) => {
    const api = fakeApi();
    let ahead = 0;
    let lockedAt = null;
    const stop = startIdleLock({
      api,
      target: window,
      now: () => performance.now() + ahead,
      onLocked: () => (lockedAt ??= performance.now()),
    });
    await vi.advanceTimersByTimeAsync(20_000);
    window.dispatchEvent(new Event("keydown"));
    await vi.advanceTimersByTimeAsync(2_000);
    if (clock === "wall") vi.setSystemTime(Date.now() + 7_200_000);
    else ahead = 70_000;
    const wokenAt = performance.now();
    await vi.advanceTimersByTimeAsync(5_000);
    window.dispatchEvent(new Event(name));
    for (let second = 0; second < 120 && lockedAt === null; second += 1) await vi.advanceTimersByTimeAsync(1000);
    stop();
    expect(lockedAt === null ? null : Math.round((lockedAt - wokenAt) / 1000)).toBe(5);
    expect(api.applockLock).toHaveBeenCalledTimes(1);
  });

  it("an input after the limit counts once the check finds the lock not armed", async () => {
    const api = fakeApi({ armed: false });
    const onLocked = vi.fn();
    const stop = startIdleLock({ api, target: window, onLocked });
    await vi.advanceTimersByTimeAsync(90_000);
    window.dispatchEvent(new Event("keydown"));
    await vi.advanceTimersByTimeAsync(0);
    // Armed now; the key press 0 s ago is the last activity.
    api.applockStatus.mockImplementation(async () => ({ armed: true, unlocked: true }));
    await vi.advanceTimersByTimeAsync(45_000);
    expect(onLocked).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(30_000);
    expect(onLocked).toHaveBeenCalled();
    stop();
  });

  it("stops checking and listening once stopped", async () => {
    const api = fakeApi();
    const onLocked = vi.fn();
    const stop = startIdleLock({ api, target: window, onLocked });
    stop();
    await vi.advanceTimersByTimeAsync(120_000);
    expect(api.settingsGet).not.toHaveBeenCalled();
    expect(onLocked).not.toHaveBeenCalled();
  });
});
