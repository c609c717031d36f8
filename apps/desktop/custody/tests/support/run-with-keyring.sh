#!/bin/sh
# Runs a command on a private session bus with its own gnome-keyring (Secret
# Service) started explicitly and unlocked, in a throwaway HOME.
#   run-with-keyring.sh <command> [args...]
# The command sees LARKSPINE_TEST_KEYRING_PID (the daemon's pid) and
# LARKSPINE_TEST_KEYRING_PASSWORD (the login collection's password).
# The daemon's prompts (unlocking a locked collection) go to a scripted
# prompter, keyring-prompter.py, that answers what a test queued on it and
# dismisses every other prompt.
# The bus has no service directories, so nothing is auto-activated: a stopped
# daemon stays stopped.
set -eu

if [ -z "${LARKSPINE_KEYRING_INNER:-}" ]; then
  work=$(mktemp -d "${TMPDIR:-/tmp}/larkspine-keyring.XXXXXX")
  chmod 700 "$work"
  mkdir -p "$work/home" "$work/run" "$work/data" "$work/config" "$work/cache"
  cat > "$work/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=$work/run</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
CONF
  rc=0
  HOME="$work/home" XDG_RUNTIME_DIR="$work/run" XDG_DATA_HOME="$work/data" \
  XDG_CONFIG_HOME="$work/config" XDG_CACHE_HOME="$work/cache" \
  LARKSPINE_KEYRING_INNER=1 LARKSPINE_KEYRING_WORK="$work" \
    dbus-run-session --config-file="$work/bus.conf" -- "$0" "$@" || rc=$?
  rm -rf "$work"
  exit $rc
fi

password=larkspine-test-keyring
here=$(cd "$(dirname "$0")" && pwd)
: >"$LARKSPINE_KEYRING_WORK/prompter.name"
setpriv --pdeathsig KILL /usr/bin/python3 "$here/keyring-prompter.py" \
  >"$LARKSPINE_KEYRING_WORK/prompter.name" 2>"$LARKSPINE_KEYRING_WORK/prompter.log" &
prompter=$!
prompter_name=
# Python starts slowly on a loaded machine: up to a minute.
for _ in $(seq 1 3000); do
  prompter_name=$(head -n 1 "$LARKSPINE_KEYRING_WORK/prompter.name")
  [ -n "$prompter_name" ] && break
  kill -0 "$prompter" 2>/dev/null || break
  sleep 0.02
done
if [ -z "$prompter_name" ]; then
  echo "run-with-keyring: the test prompter did not come up" >&2
  cat "$LARKSPINE_KEYRING_WORK/prompter.log" >&2 || true
  kill "$prompter" 2>/dev/null || true
  exit 1
fi
# --foreground keeps the daemon a child of this shell so its pid is known; it
# is killed when this shell dies, whatever ends it.
printf %s "$password" | GNOME_KEYRING_TEST_PROMPTER=$prompter_name \
  setpriv --pdeathsig KILL gnome-keyring-daemon --foreground --unlock --components=secrets \
  >"$LARKSPINE_KEYRING_WORK/daemon.log" 2>&1 &
daemon=$!
ready=0
for _ in $(seq 1 200); do
  if dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
       org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null \
       | grep -q "boolean true"; then
    ready=1
    break
  fi
  sleep 0.02
done
if [ "$ready" != 1 ]; then
  echo "run-with-keyring: the Secret Service did not come up" >&2
  cat "$LARKSPINE_KEYRING_WORK/daemon.log" >&2 || true
  kill "$daemon" "$prompter" 2>/dev/null || true
  exit 1
fi

rc=0
LARKSPINE_TEST_KEYRING_PID=$daemon LARKSPINE_TEST_KEYRING_PASSWORD=$password "$@" || rc=$?
kill "$daemon" "$prompter" 2>/dev/null || true
wait "$daemon" "$prompter" 2>/dev/null || true
exit $rc
