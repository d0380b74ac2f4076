#!/usr/bin/python3
"""Prints the texts the accessibility tree shows in the windows of the programs on the desktop,
one accessible a line: "APP|ROLE|NAME|TEXT" (line breaks in texts become spaces). With
arguments, only the programs whose name is among them ("sorvanel-desktop", "WebKitWebProcess").

    /usr/bin/python3 tests/support/atspi_texts.py [PROGRAM...]
"""
import sys

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402


def text_of(node):
    try:
        text = node.get_text_iface()
        return text.get_text(0, text.get_character_count()) if text else ""
    except Exception:
        return ""


def walk(app, node, depth=0):
    if node is None or depth > 80:
        return
    try:
        name = node.get_name() or ""
        text = text_of(node)
        if name or text:
            line = f"{app}|{node.get_role_name()}|{name}|{text}"
            print(line.replace("\n", " "))
        for i in range(node.get_child_count()):
            walk(app, node.get_child_at_index(i), depth + 1)
    except Exception:  # an accessible that went away while we looked
        return


wanted = set(sys.argv[1:])
desktop = Atspi.get_desktop(0)
for i in range(desktop.get_child_count()):
    app = desktop.get_child_at_index(i)
    try:
        name = app.get_name() or ""
    except Exception:
        continue
    if wanted and name not in wanted:
        continue
    walk(name, app)
