#!/usr/bin/python3
# A stand-in for systemd-resolved's per-link DNS calls on a private bus: it owns the name
# org.freedesktop.resolve1, keeps each link's servers and domains as it is told, and after every
# call (and once it owns the name) writes them with the list of calls to a JSON file the test
# reads. Usage: fake_resolved.py BUS-ADDRESS STATE-FILE [--refuse]; with --refuse every per-link
# call is answered with an access error, as a resolved that does not let us change links.
import json
import os
import socket
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

MANAGER = "org.freedesktop.resolve1.Manager"

address, state_file = sys.argv[1], sys.argv[2]
refuse = "--refuse" in sys.argv[3:]
DBusGMainLoop(set_as_default=True)
bus = dbus.bus.BusConnection(address)
links = {}
calls = []


def check(call):
    if refuse:
        calls.append([call, "refused"])
        save()
        raise dbus.exceptions.DBusException("refused", name="org.freedesktop.DBus.Error.AccessDenied")


def save():
    tmp = state_file + ".tmp"
    with open(tmp, "w") as f:
        json.dump({"links": links, "calls": calls}, f)
    os.replace(tmp, state_file)


class Manager(dbus.service.Object):
    @dbus.service.method(MANAGER, in_signature="ia(iay)")
    def SetLinkDNS(self, ifindex, servers):
        check("SetLinkDNS")
        found = []
        for family, raw in servers:
            kind = socket.AF_INET if int(family) == socket.AF_INET else socket.AF_INET6
            found.append(socket.inet_ntop(kind, bytes(bytearray(raw))))
        links.setdefault(str(int(ifindex)), {})["dns"] = found
        calls.append(["SetLinkDNS", int(ifindex)])
        save()

    @dbus.service.method(MANAGER, in_signature="ia(sb)")
    def SetLinkDomains(self, ifindex, domains):
        check("SetLinkDomains")
        links.setdefault(str(int(ifindex)), {})["domains"] = [
            ("~" if routing else "") + str(name) for name, routing in domains
        ]
        calls.append(["SetLinkDomains", int(ifindex)])
        save()

    @dbus.service.method(MANAGER, in_signature="i")
    def RevertLink(self, ifindex):
        links.pop(str(int(ifindex)), None)
        calls.append(["RevertLink", int(ifindex)])
        save()


name = dbus.service.BusName("org.freedesktop.resolve1", bus)
manager = Manager(bus, "/org/freedesktop/resolve1")
save()
GLib.MainLoop().run()
