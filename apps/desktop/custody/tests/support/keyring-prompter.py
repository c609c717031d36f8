#!/usr/bin/python3
# The prompter that gnome-keyring asks when a collection is to be unlocked,
# for tests: gcr's own mock prompter (exported by libgcr-base), answering the
# prompts a test queued over its control object and dismissing any other.
# Prints the prompter's bus name on one line, then serves until killed.
#
# Control object: bus name com.larkspine.test.Prompter, path /, interface
# com.larkspine.test.Prompter:
#   ExpectPassword(s password)  the next prompt is answered with the password
#   ExpectDismiss()             the next prompt is dismissed
#   Expecting() -> b            whether a queued answer is still unused
import ctypes
import sys

from gi.repository import Gio, GLib

gcr = ctypes.CDLL("libgcr-base-3.so.1")
gcr.gcr_mock_prompter_start.restype = ctypes.c_char_p
gcr.gcr_mock_prompter_expect_password_ok.argtypes = [ctypes.c_char_p, ctypes.c_void_p]
gcr.gcr_mock_prompter_is_expecting.restype = ctypes.c_int

CONTROL = """
<node>
  <interface name="com.larkspine.test.Prompter">
    <method name="ExpectPassword"><arg type="s" name="password" direction="in"/></method>
    <method name="ExpectDismiss"/>
    <method name="Expecting"><arg type="b" name="expecting" direction="out"/></method>
  </interface>
</node>
"""


def on_call(connection, sender, path, interface, method, parameters, invocation):
    if method == "ExpectPassword":
        gcr.gcr_mock_prompter_expect_password_ok(parameters[0].encode(), None)
        invocation.return_value(None)
    elif method == "ExpectDismiss":
        gcr.gcr_mock_prompter_expect_password_cancel()
        invocation.return_value(None)
    elif method == "Expecting":
        invocation.return_value(GLib.Variant("(b)", (bool(gcr.gcr_mock_prompter_is_expecting()),)))


def main():
    prompter_name = gcr.gcr_mock_prompter_start().decode()
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    node = Gio.DBusNodeInfo.new_for_xml(CONTROL)
    bus.register_object("/", node.interfaces[0], on_call, None, None)
    owned = bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                          GLib.Variant("(su)", ("com.larkspine.test.Prompter", 4)), GLib.VariantType("(u)"),
                          Gio.DBusCallFlags.NONE, -1, None)
    if owned.unpack()[0] != 1:
        print("keyring-prompter: the control name is taken", file=sys.stderr)
        return 1
    print(prompter_name, flush=True)
    GLib.MainLoop().run()
    return 0


if __name__ == "__main__":
    sys.exit(main())
