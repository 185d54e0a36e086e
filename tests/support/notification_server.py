#!/usr/bin/python3
"""A scripted freedesktop notification server for tests, on the bus of DBUS_SESSION_BUS_ADDRESS.

Options:
  --caps a,b        the capabilities it reports (default: actions,body)
  --log PATH        one JSON line per method call: {"method", "args"}
  --notify MODE     answer Notify with an id (default), "never" answer, or "error" (a D-Bus error)
  --delay-ms N      wait N ms before answering Notify
  --info MODE       answer GetServerInformation (default), "never" answer, or "denied" (AccessDenied)
Prints "ready" once it owns org.freedesktop.Notifications. Lines on standard input emit signals:
  invoke ID KEY     ActionInvoked(ID, KEY)
  close ID REASON   NotificationClosed(ID, REASON)
"""
import argparse
import json
import sys

from gi.repository import Gio, GLib

XML = """
<node><interface name="org.freedesktop.Notifications">
 <method name="GetCapabilities"><arg type="as" direction="out"/></method>
 <method name="Notify">
  <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
  <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
  <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
 </method>
 <method name="CloseNotification"><arg type="u" direction="in"/></method>
 <method name="GetServerInformation">
  <arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/>
 </method>
 <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
 <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
</interface></node>
"""
PATH = "/org/freedesktop/Notifications"
IFACE = "org.freedesktop.Notifications"

parser = argparse.ArgumentParser()
parser.add_argument("--caps", default="actions,body")
parser.add_argument("--log")
parser.add_argument("--notify", default="answer")
parser.add_argument("--delay-ms", type=int, default=0)
parser.add_argument("--info", default="answer")
options = parser.parse_args()

state = {"next": 1, "held": []}
bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)


def log(method, args):
    if options.log:
        with open(options.log, "a") as f:
            f.write(json.dumps({"method": method, "args": args}) + "\n")


def on_call(connection, sender, path, iface, method, params, invocation):
    args = params.unpack()
    log(method, list(args))
    if method == "GetCapabilities":
        caps = [c for c in options.caps.split(",") if c]
        invocation.return_value(GLib.Variant("(as)", (caps,)))
    elif method == "GetServerInformation":
        if options.info == "never":
            state["held"].append(invocation)
        elif options.info == "denied":
            invocation.return_dbus_error("org.freedesktop.DBus.Error.AccessDenied", "not for you")
        else:
            invocation.return_value(GLib.Variant("(ssss)", ("scripted", "velloro-tests", "1", "1.2")))
    elif method == "Notify":
        if options.notify == "never":
            state["held"].append(invocation)
            return
        if options.notify == "error":
            invocation.return_dbus_error("org.freedesktop.Notifications.Error.Full", "Too many notifications")
            return
        ident = state["next"]
        state["next"] += 1

        def answer():
            invocation.return_value(GLib.Variant("(u)", (ident,)))
            return False

        if options.delay_ms:
            GLib.timeout_add(options.delay_ms, answer)
        else:
            answer()
    else:
        invocation.return_value(None)


def on_line(channel, condition):
    line = sys.stdin.readline()
    if not line:
        loop.quit()
        return False
    words = line.split()
    if len(words) == 3 and words[0] == "invoke":
        bus.emit_signal(None, PATH, IFACE, "ActionInvoked", GLib.Variant("(us)", (int(words[1]), words[2])))
    elif len(words) == 3 and words[0] == "close":
        bus.emit_signal(None, PATH, IFACE, "NotificationClosed", GLib.Variant("(uu)", (int(words[1]), int(words[2]))))
    bus.flush_sync(None)
    print("sent", flush=True)
    return True


node = Gio.DBusNodeInfo.new_for_xml(XML)
bus.register_object(PATH, node.interfaces[0], on_call, None, None)
loop = GLib.MainLoop()


def on_name(connection, name):
    print("ready", flush=True)


Gio.bus_own_name_on_connection(bus, "org.freedesktop.Notifications", Gio.BusNameOwnerFlags.NONE, on_name, None)
GLib.io_add_watch(GLib.IOChannel.unix_new(sys.stdin.fileno()), GLib.IO_IN | GLib.IO_HUP, on_line)
loop.run()
