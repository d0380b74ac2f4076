#!/usr/bin/python3
"""Presses the first accessible of a role with a name in the windows of a program on the desktop
(the pages included), as assistive technology does: its first action ("press", "click",
"toggle"). Exits 1 when there is no such accessible or it has no action.

    /usr/bin/python3 tests/support/atspi_press.py PROGRAM ROLE NAME
    /usr/bin/python3 tests/support/atspi_press.py sorvanel "page tab" Settings
"""
import sys

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402


def find(node, role, name, depth=0):
    if node is None or depth > 80:
        return None
    try:
        if node.get_role_name() == role and (node.get_name() or "") == name:
            return node
        for i in range(node.get_child_count()):
            found = find(node.get_child_at_index(i), role, name, depth + 1)
            if found is not None:
                return found
    except Exception:  # an accessible that went away while we looked
        return None
    return None


program, role, name = sys.argv[1:4]
desktop = Atspi.get_desktop(0)
for i in range(desktop.get_child_count()):
    app = desktop.get_child_at_index(i)
    try:
        if (app.get_name() or "") != program:
            continue
    except Exception:
        continue
    node = find(app, role, name)
    if node is None:
        continue
    action = node.get_action_iface()
    if action is None or action.get_n_actions() == 0:
        print(f"{role} '{name}' has no action", file=sys.stderr)
        sys.exit(1)
    sys.exit(0 if action.do_action(0) else 1)
print(f"no {role} named '{name}'", file=sys.stderr)
sys.exit(1)
