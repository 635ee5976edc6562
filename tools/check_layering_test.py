#!/usr/bin/env python3
"""check_layering.py on tiny made-up trees: a sound one passes, and each kind
of broken rule is reported by name."""
import pathlib
import subprocess
import sys
import tempfile

script = pathlib.Path(__file__).resolve().parent / "check_layering.py"

# util at the bottom, image above it, scan above image (privately, across a
# line break and beside a comment), and a program in cli.
sound = {
    "src/util/CMakeLists.txt": "relvane_add_library(relvane_util DEPS relvane_fmt)\n",
    "src/util/text.h": "#include <string>\n",
    "src/image/CMakeLists.txt": "relvane_add_library(relvane_image DEPS relvane_util)\n",
    "src/image/image.h": '#include "util/text.h"\n',
    "src/scan/CMakeLists.txt": "relvane_add_library(relvane_scan\n  # the reader below\n  PRIVATE_DEPS relvane_image)\n",
    "src/scan/scan.cpp": '#include "scan/scan.h"\n#include "image/image.h"\n#include "util/text.h"\n',
    "src/cli/CMakeLists.txt": "add_executable(relvane-cli main.cpp)\ntarget_link_libraries(relvane-cli PRIVATE relvane_scan)\n",
    "src/cli/main.cpp": '#include "scan/scan.h"\n#include "util/text.h"\n',
}

cases = [
    ("sound tree", {}, None),
    ("include of a folder above", {"src/image/image.cpp": '#include "scan/scan.h"\n'},
     'src/image/image.cpp: includes "scan/...", but src/image does not depend on src/scan'),
    ("cycle", {"src/util/CMakeLists.txt": "relvane_add_library(relvane_util DEPS relvane_scan)\n"},
     "the folders link in a cycle: "),
    ("folder without a target", {"src/found/found.h": "\n"},
     "src/found: declares no library or program of its own"),
    ("system header outside the platform", {"src/image/image.cpp": "#include <unistd.h>\n"},
     "src/image/image.cpp: includes <unistd.h> outside the platform layer"),
]

failed = 0
for name, changes, expected in cases:
    with tempfile.TemporaryDirectory() as root:
        for rel, text in {**sound, **changes}.items():
            path = pathlib.Path(root, rel)
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_text(text)
        run = subprocess.run([sys.executable, str(script), "--root", root], capture_output=True, text=True)
        ok = run.returncode == 0 if expected is None else run.returncode == 1 and expected in run.stdout
        if not ok:
            failed += 1
            print(f"FAILED: {name}: exit {run.returncode}\n{run.stdout}{run.stderr}")
print(f"{len(cases) - failed} of {len(cases)} cases passed")
sys.exit(1 if failed else 0)
