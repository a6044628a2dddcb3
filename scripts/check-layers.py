#!/usr/bin/env python3
"""Fails when a file of app/ includes a header of a layer above its own (the table is app/layers.txt).

Usage: check-layers.py [app folder]. Prints one line per upward include, as file:line, and exits 1; prints the
layer map and exits 0 when every include points down or sideways."""
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])(?:hostwarden/|(?:\.\./)+)?([A-Za-z0-9_]+)/([^">]+)[">]')
ROOTS = ("src", os.path.join("include", "hostwarden"), "tests")


def read_table(path):
    """The layers in order, and the entries: folder -> layer, (folder, name) -> layer, tested folder -> layer."""
    layers, folders, files, tests = [], {}, {}, {}
    with open(path, encoding="utf-8") as table:
        for number, line in enumerate(table, 1):
            line = line.split("#", 1)[0].strip()
            if not line:
                continue
            layer, sep, entries = line.partition(":")
            layer = layer.strip()
            if not sep or not layer or not entries.split():
                sys.exit(f"{path}:{number}: a line is '<layer>: <folder or folder/name> ...'")
            if layer not in layers:
                layers.append(layer)
            elif layers[-1] != layer:
                sys.exit(f"{path}:{number}: the lines of layer '{layer}' must follow one another")
            for entry in entries.split():
                folder, _, name = entry.partition("/")
                if folder == "tests":
                    folder, name, target = name, "", tests
                else:
                    target = files if name else folders
                key = (folder, name) if name else folder
                if key in target:
                    sys.exit(f"{path}:{number}: '{entry}' is already in layer '{target[key]}'")
                target[key] = layer
    for folder, layer in tests.items():
        if folder not in folders or layers.index(layer) < layers.index(folders[folder]):
            sys.exit(f"{path}: tests/{folder} must name a folder of the table and a layer not below the folder's")
    return layers, folders, files, tests


def stem(name):
    base = os.path.basename(name)
    return base.split(".", 1)[0]


def main():
    app = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "app"))
    layers, folders, files, tests = read_table(os.path.join(app, "layers.txt"))
    rank = {layer: index for index, layer in enumerate(layers)}

    def layer_of(folder, name, in_tests):
        # A test file goes with its folder's tests; a source or header may be one of a folder's named contracts.
        if in_tests:
            return tests.get(folder, folders.get(folder))
        return files.get((folder, stem(name)), folders.get(folder))

    problems = []
    unmapped = set()
    for root in ROOTS:
        top = os.path.join(app, root)
        for directory, _, names in os.walk(top):
            for name in sorted(names):
                if not name.endswith((".h", ".hpp", ".cpp", ".cxx", ".cc")):
                    continue
                path = os.path.join(directory, name)
                relative = os.path.relpath(path, top)
                parts = relative.split(os.sep)
                in_tests = root == "tests"
                # Files straight under src/ (main.cpp) are the program's entry point.
                folder = parts[0] if len(parts) > 1 else stem(name)
                own = layer_of(folder, parts[-1], in_tests)
                if own is None:
                    unmapped.add(folder)
                    continue
                with open(path, encoding="utf-8", errors="replace") as source:
                    for number, line in enumerate(source, 1):
                        match = INCLUDE.match(line)
                        if not match:
                            continue
                        quote, target_folder, target_name = match.groups()
                        if target_folder not in folders and not any(f == target_folder for f, _ in files):
                            continue  # A header of another library or of test support outside app/.
                        in_test_support = quote == '"' and os.path.exists(os.path.join(app, "tests", target_folder, target_name))
                        target = layer_of(target_folder, target_name, in_test_support)
                        if target is None:
                            continue
                        if rank[target] > rank[own]:
                            shown = os.path.relpath(path, os.path.dirname(app))
                            problems.append(f"{shown}:{number}: layer '{own}' includes {target_folder}/{target_name} of "
                                            f"the higher layer '{target}'")
    if unmapped:
        print(f"check-layers: app/layers.txt names no layer for: {', '.join(sorted(unmapped))}", file=sys.stderr)
        return 1
    if problems:
        print("\n".join(problems), file=sys.stderr)
        print(f"check-layers: {len(problems)} include(s) point up; the layers of app/ are in app/layers.txt, lowest first.",
              file=sys.stderr)
        return 1
    print("check-layers: every include of app/ points to its own layer or a lower one (" + " < ".join(layers) + ")")
    return 0


if __name__ == "__main__":
    sys.exit(main())
