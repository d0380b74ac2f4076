#!/usr/bin/python3
"""Prints the accessible that has the keyboard focus on the desktop: its role, name and text, one
line ("push button|Cancel|"). The deepest focused accessible counts (the window that holds a web
view is focused too). Prints nothing when no accessible has the focus.

    /usr/bin/python3 tests/e2e/atspi_focus.py
"""
import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402


def focused(node, depth=0):
    if node is None or depth > 80:
        return None
    try:
        here = node if node.get_state_set().contains(Atspi.StateType.FOCUSED) else None
        for i in range(node.get_child_count()):
            found = focused(node.get_child_at_index(i), depth + 1)
            if found is not None:
                return found
        return here
    except Exception:  # an accessible that went away while we looked
        return None


def text_of(node):
    try:
        text = node.get_text_iface()
        return text.get_text(0, text.get_character_count()) if text else ""
    except Exception:
        return ""


desktop = Atspi.get_desktop(0)
for i in range(desktop.get_child_count()):
    found = focused(desktop.get_child_at_index(i))
    if found is not None:
        print(f"{found.get_role_name()}|{found.get_name()}|{text_of(found)}")
        break
