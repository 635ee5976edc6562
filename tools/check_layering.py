#!/usr/bin/env python3
"""Checks the include rules that keep the architecture honest.

- Nothing outside src/platform and the device and window backends includes
  windows.h or Linux system headers.
- Nothing below src/app includes GUI headers.
"""
import pathlib
import re
import sys

root = pathlib.Path(__file__).resolve().parent.parent
os_headers = re.compile(r'#\s*include\s*[<"](windows\.h|winioctl\.h|bcrypt\.h|shlobj\.h|shellapi\.h|'
                        r'unistd\.h|fcntl\.h|sys/[^>"]+|linux/[^>"]+|blkid/[^>"]+|dirent\.h|pthread\.h|signal\.h)[>"]')
gui_headers = re.compile(r'#\s*include\s*[<"](imgui[^>"]*|GLFW/[^>"]+|GL/[^>"]+)[>"]')

allowed_os = ("src/platform/", "src/device/linux/", "src/device/win32/", "src/app/linux/", "src/app/win32/")
problems = []
for path in sorted((root / "src").rglob("*")):
    if path.suffix not in (".h", ".cpp"):
        continue
    rel = path.relative_to(root).as_posix()
    text = path.read_text(encoding="utf-8", errors="replace")
    if not rel.startswith(allowed_os):
        for m in os_headers.finditer(text):
            problems.append(f"{rel}: includes <{m.group(1)}> outside the platform layer")
    if not rel.startswith("src/app/"):
        for m in gui_headers.finditer(text):
            problems.append(f"{rel}: includes <{m.group(1)}> below the application")

for p in problems:
    print(p)
sys.exit(1 if problems else 0)
