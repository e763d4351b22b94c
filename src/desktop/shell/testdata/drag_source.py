#!/usr/bin/env python3
# A drag source for the window tests, in a process of its own: a small
# window titled "vorlan-drag-source" whose button offers the files named on
# the command line as a text/uri-list drag, as a file manager does. The test
# drives the pointer over it with xdotool; the drop reaches the window under
# test through the X server's drag-and-drop protocol.
import sys

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("Gdk", "3.0")
from gi.repository import Gdk, GLib, Gtk  # noqa: E402

paths = sys.argv[1:]

win = Gtk.Window(title="vorlan-drag-source")
win.set_default_size(160, 120)
win.move(20, 20)
button = Gtk.Button(label="drag me")
button.drag_source_set(Gdk.ModifierType.BUTTON1_MASK, [], Gdk.DragAction.COPY)
button.drag_source_add_uri_targets()


def on_get(_widget, _ctx, data, _info, _time):
    data.set_uris([GLib.filename_to_uri(p, None) for p in paths])


button.connect("drag-data-get", on_get)
win.add(button)
win.connect("destroy", Gtk.main_quit)
win.show_all()
Gtk.main()
