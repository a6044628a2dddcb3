#!/usr/bin/env python3
"""The include-direction check (check-layers.py) over small trees of its own: it passes a downward include and
names file:line of each upward one, a contract file, a test folder's own layer and a relative test include."""
import os
import subprocess
import sys
import tempfile

CHECK = os.path.join(os.path.dirname(os.path.abspath(__file__)), "check-layers.py")

TABLE = """
bottom: base lifted high/contract
top: high
top: tests/lifted
"""


def tree(files):
    top = tempfile.mkdtemp(prefix="check-layers-")
    for path, text in {"layers.txt": TABLE, **files}.items():
        full = os.path.join(top, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "w", encoding="utf-8") as out:
            out.write(text)
    return top


def check(files):
    run = subprocess.run([sys.executable, CHECK, tree(files)], capture_output=True, text=True)
    return run.returncode, run.stdout + run.stderr


CASES = [
    # (what, files, passes, texts the output holds)
    ("a downward include", {"src/high/a.cpp": "#include <hostwarden/base/b.h>\n"}, True, []),
    ("an upward include", {"src/base/a.cpp": "int x;\n#include <hostwarden/high/b.h>\n"}, False,
     ["src/base/a.cpp:2: layer 'bottom' includes high/b.h of the higher layer 'top'"]),
    ("a contract a higher folder holds", {"include/hostwarden/base/a.h": "#include <hostwarden/high/contract.h>\n"}, True, []),
    ("the rest of that folder", {"include/hostwarden/base/a.h": "#include <hostwarden/high/other.h>\n"}, False,
     ["include/hostwarden/base/a.h:1:"]),
    ("a test folder placed higher", {"tests/lifted/a_test.cpp": "#include <hostwarden/high/b.h>\n"}, True, []),
    ("a relative include of another folder's test support", {"tests/base/a_test.cpp": '#include "../high/bench.h"\n',
                                                             "tests/high/bench.h": ""}, False, ["tests/base/a_test.cpp:1:"]),
    ("a folder the table does not name", {"src/other/a.cpp": ""}, False, ["names no layer for: other"]),
]


def main():
    failures = 0
    for what, files, passes, texts in CASES:
        code, output = check(files)
        if (code == 0) != passes or any(text not in output for text in texts):
            failures += 1
            print(f"FAIL {what}: exit {code}, output:\n{output}")
        else:
            print(f"ok   {what}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
