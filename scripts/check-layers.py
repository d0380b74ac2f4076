#!/usr/bin/env python3
"""Refuses includes that break the folder stack of src/.

usage: check-layers.py [SOURCE_ROOT]   (default: the repository this script lives in)

Every `#include "..."` in src/ must name a header of a folder that the including folder may
use (the table below, the same stack that src/CMakeLists.txt links). Headers of the desktop
libraries (GTK, WebKitGTK, AppIndicator, X11, PulseAudio, AT-SPI) may be included only in
src/platform/linux/desktop/, and libsecret's only in src/platform/linux/. Prints one line per
refused include (file:line, the include and the rule) and exits 1 when there is any.
"""

import os
import re
import sys

# The stack, bottom first. A folder may include itself and the folders listed for it.
GROUND = ["ground"]
PLATFORM = GROUND + ["platform"]
SERVICES = ["settings", "logs", "net", "store", "auth", "audio"]
FEATURES = ["window", "desktop", "dictation", "cloud", "meeting", "mcp"]


def stack_table():
    table = {"ground": []}
    table["platform"] = GROUND
    # The implementations and the doubles sit beside the interfaces; nothing else includes
    # them (the real services are reached through the factories the interfaces declare).
    table["platform/linux"] = PLATFORM
    table["platform/linux/desktop"] = PLATFORM + ["platform/linux"]
    table["platform/memory"] = PLATFORM
    below = list(PLATFORM)
    for name in SERVICES + FEATURES:
        table[name] = list(below)
        below.append(name)
    table["commands"] = list(below)
    table["app"] = below + ["commands"]
    # The executables' entry files directly in src/.
    table["entry"] = below + ["commands", "app"]
    return table


TABLE = stack_table()

# Library headers that only the platform layer's real implementations may include.
DESKTOP_HEADERS = re.compile(
    r"^(gtk/|gdk/|webkit2/|libayatana-appindicator/|X11/|pulse/|atspi/|xkbcommon/|JavaScriptCore/|jsc/)")
SECRET_HEADERS = re.compile(r"^libsecret/")

INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')


def folder_of(relative):
    """The table key of a path relative to src/ ("store/db.h" -> "store")."""
    parts = relative.split("/")
    if len(parts) == 1:
        return "entry"
    if parts[0] == "platform" and len(parts) > 2 and parts[1] in ("linux", "memory"):
        if parts[1] == "linux" and len(parts) > 3 and parts[2] == "desktop":
            return "platform/linux/desktop"
        return "platform/" + parts[1]
    return parts[0]


def allowed_text(folder):
    allowed = TABLE[folder]
    return ", ".join(allowed) if allowed else "nothing of ours"


def check_file(path, relative, problems):
    folder = folder_of(relative)
    if folder not in TABLE:
        problems.append(f"{path}:1: folder '{folder}' is not in the layer table of "
                        f"scripts/check-layers.py: add it to the stack")
        return
    with open(path, encoding="utf-8", errors="replace") as f:
        for number, line in enumerate(f, 1):
            m = INCLUDE.match(line)
            if not m:
                continue
            quote, name = m.groups()
            if quote == "<":
                if DESKTOP_HEADERS.match(name) and folder != "platform/linux/desktop":
                    problems.append(
                        f"{path}:{number}: #include <{name}>: desktop library headers belong "
                        f"in src/platform/linux/desktop/ only")
                elif SECRET_HEADERS.match(name) and not folder.startswith("platform/linux"):
                    problems.append(f"{path}:{number}: #include <{name}>: libsecret headers "
                                    f"belong in src/platform/linux/ only")
                continue
            target = folder_of(name)
            if "/" not in name or target not in TABLE:
                problems.append(f"{path}:{number}: #include \"{name}\": not a header of a "
                                f"folder of src/ (name it from src/, e.g. \"store/db.h\")")
                continue
            if target == folder or target in TABLE[folder]:
                continue
            problems.append(f"{path}:{number}: #include \"{name}\": {folder} may not include "
                            f"{target} ({folder} may include: {allowed_text(folder)})")


def main(argv):
    root = argv[1] if len(argv) > 1 else os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    src = os.path.join(root, "src")
    if not os.path.isdir(src):
        print(f"check-layers: no src/ folder under {root}", file=sys.stderr)
        return 2
    problems = []
    checked = 0
    for directory, _, files in os.walk(src):
        for name in sorted(files):
            if not name.endswith((".h", ".cpp", ".h.in", ".cpp.in")):
                continue
            path = os.path.join(directory, name)
            check_file(path, os.path.relpath(path, src).replace(os.sep, "/"), problems)
            checked += 1
    for p in problems:
        print(p)
    if problems:
        print(f"check-layers: {len(problems)} include(s) break the folder stack", file=sys.stderr)
        return 1
    print(f"check-layers: {checked} files follow the folder stack")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
