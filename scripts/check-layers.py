#!/usr/bin/env python3
"""Refuses includes and declared uses that break the folder table of src/.

usage: check-layers.py [SOURCE_ROOT]   (default: the repository this script lives in)

src/CMakeLists.txt declares, per folder, the folders it uses (`sorv_folder_library(TARGET
FOLDER USES ...)`) and links exactly those. This script holds that table to the code:

- every `#include "..."` in src/ names a header of the including folder or of a folder it
  declares;
- every declared folder is included by some file of the folder (the table says what is used,
  not what might be);
- every declared folder lies below the folder in the stack (the order below): no use runs
  upward or between two features in the wrong order, so the table stays a stack.

Headers of the desktop libraries (GTK, WebKitGTK, AppIndicator, X11, PulseAudio, AT-SPI) may be
included only in src/platform/linux/desktop/, and libsecret's only in src/platform/linux/.
Prints one line per refusal (file:line, the include or declaration, and the rule) and exits 1
when there is any.
"""

import os
import re
import sys

# The stack, bottom first: a folder may declare only folders before it in this list.
STACK = [
    "ground",
    "platform",
    "platform/linux",
    "platform/memory",
    "platform/linux/desktop",
    "settings", "logs", "net", "store", "auth", "audio",
    "window", "desktop", "dictation", "cloud", "meeting", "mcp",
    "commands",
    "app",
]
# The executables' entry files directly in src/ (their targets are in the top CMakeLists.txt):
# what they may include. The test doubles (platform/memory) are for tests only.
ENTRY_MAY_USE = [f for f in STACK if f != "platform/memory"]

# Library headers that only the platform layer's real implementations may include.
DESKTOP_HEADERS = re.compile(
    r"^(gtk/|gdk/|webkit2/|webkit/|libayatana-appindicator/|X11/|pulse/|atspi/|xkbcommon/|JavaScriptCore/|jsc/)")
SECRET_HEADERS = re.compile(r"^libsecret/")

INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')
DECLARATION = re.compile(r"^\s*sorv_folder_library\(([^)]*)\)", re.M)
KEYWORDS = ("USES", "LINKS")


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


def read_table(cmake_path, problems):
    """{folder: (declared uses, line of the declaration)} from src/CMakeLists.txt."""
    with open(cmake_path, encoding="utf-8") as f:
        text = f.read()
    table = {}
    for m in DECLARATION.finditer(text):
        line = text.count("\n", 0, m.start()) + 1
        words = re.sub(r"#[^\n]*", "", m.group(1)).split()
        if len(words) < 2 or words[0] == "name":  # the function's own definition
            continue
        folder, uses, section = words[1], [], None
        for word in words[2:]:
            if word in KEYWORDS:
                section = word
            elif section == "USES":
                uses.append(word)
        where = f"{cmake_path}:{line}"
        if folder not in STACK:
            problems.append(f"{where}: folder '{folder}' is not in the stack of "
                            f"scripts/check-layers.py: add it there")
            continue
        below = STACK[:STACK.index(folder)]
        for use in uses:
            if use not in below:
                problems.append(f"{where}: {folder} declares USES {use}: {use} is not below "
                                f"{folder} in the stack")
        table[folder] = (uses, where)
    return table


def allowed_text(uses):
    return ", ".join(uses) if uses else "nothing of ours"


def check_file(path, relative, table, included, problems):
    folder = folder_of(relative)
    if folder == "entry":
        uses = ENTRY_MAY_USE
    elif folder in table:
        uses = table[folder][0]
    else:
        problems.append(f"{path}:1: folder '{folder}' has no sorv_folder_library in "
                        f"src/CMakeLists.txt: declare it and what it uses")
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
            if "/" not in name or (target not in STACK):
                problems.append(f"{path}:{number}: #include \"{name}\": not a header of a "
                                f"folder of src/ (name it from src/, e.g. \"store/db.h\")")
                continue
            if target == folder:
                continue
            included.setdefault(folder, set()).add(target)
            if target in uses:
                continue
            problems.append(f"{path}:{number}: #include \"{name}\": {folder} may not include "
                            f"{target} ({folder} uses: {allowed_text(uses)}; a new use is "
                            f"declared in src/CMakeLists.txt)")


def main(argv):
    root = argv[1] if len(argv) > 1 else os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    src = os.path.join(root, "src")
    if not os.path.isdir(src):
        print(f"check-layers: no src/ folder under {root}", file=sys.stderr)
        return 2
    problems = []
    table = read_table(os.path.join(src, "CMakeLists.txt"), problems)
    included = {}
    checked = 0
    for directory, _, files in os.walk(src):
        for name in sorted(files):
            if not name.endswith((".h", ".cpp", ".h.in", ".cpp.in")):
                continue
            path = os.path.join(directory, name)
            check_file(path, os.path.relpath(path, src).replace(os.sep, "/"), table, included,
                       problems)
            checked += 1
    for folder, (uses, where) in table.items():
        for use in uses:
            if use not in included.get(folder, ()):
                problems.append(f"{where}: {folder} declares USES {use} but none of its files "
                                f"includes a header of {use}: drop it")
    for p in problems:
        print(p)
    if problems:
        print(f"check-layers: {len(problems)} problem(s) with the folder table", file=sys.stderr)
        return 1
    print(f"check-layers: {checked} files follow the folder table of src/CMakeLists.txt")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
