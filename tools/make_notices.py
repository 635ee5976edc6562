#!/usr/bin/env python3
"""Writes THIRD-PARTY-NOTICES.txt: the licences of the libraries linked into
relvane and relvane-cli, taken from the Debian copyright files installed with
the -dev packages and from the toolkit and codec sources that
tools/fetch_windows_sources.sh unpacks.

    python3 tools/make_notices.py [OUTPUT]     OUTPUT: THIRD-PARTY-NOTICES.txt
"""
import pathlib
import re
import sys
import textwrap

root = pathlib.Path(__file__).resolve().parent.parent
doc = pathlib.Path("/usr/share/doc")
sources = root / "build" / "windows-sources"


def stanzas(package):
    text = (doc / package / "copyright").read_text(encoding="utf-8")
    return [s for s in re.split(r"\n\s*\n", text) if s.strip()]


def field(stanza, name):
    """The value of a field of a machine-readable copyright stanza: its first
    line, and its continuation lines with " ." turned into empty lines."""
    lines = stanza.splitlines()
    for i, line in enumerate(lines):
        if line.startswith(name + ":"):
            first = line[len(name) + 1:].strip()
            body = []
            for more in lines[i + 1:]:
                if not more[:1].isspace():
                    break
                more = more.strip()
                body.append("" if more == "." else more)
            return first, body
    return None, []


def licence(package, name):
    """The text of the licence called `name` in a package's copyright file."""
    for s in stanzas(package):
        first, body = field(s, "License")
        if first == name and body:
            return "\n".join(body)
    raise SystemExit(f"{package}: no text for licence {name}")


def copyright_of(package, files):
    for s in stanzas(package):
        first, _ = field(s, "Files")
        if first == files:
            holder, more = field(s, "Copyright")
            return "\n".join(["Copyright " + holder] + ["          " + m for m in more if m])
    raise SystemExit(f"{package}: no stanza for {files}")


def between(path, start, end):
    text = path.read_text(encoding="utf-8")
    a = text.index(start)
    b = text.index(end, a)
    return textwrap.dedent(text[a:b]).strip()


def plain(path):
    return path.read_text(encoding="utf-8").strip()


sections = []


def add(title, used_in, body):
    sections.append((title, used_in, body.strip()))


add("Dear ImGui 1.86", "relvane, relvane.exe",
    plain(sources / "imgui" / "LICENSE.txt"))
add("GLFW 3.3.8", "relvane, relvane.exe",
    plain(sources / "glfw3" / "LICENSE.md"))
add("stb (stb_image, stb_truetype, stb_rect_pack)", "relvane, relvane.exe",
    plain(sources / "libstb" / "LICENSE"))
add("{fmt}", "all programs",
    copyright_of("libfmt-dev", "*") + "\n\n" + licence("libfmt-dev", "Expat with embedded exception"))
add("JSON for Modern C++ (nlohmann/json)", "all programs",
    copyright_of("nlohmann-json3-dev", "*") + "\n\n" + licence("nlohmann-json3-dev", "Expat"))
add("CLI11", "relvane-cli, relvane-cli.exe",
    copyright_of("libcli11-dev", "*") + "\n\n" + licence("libcli11-dev", "BSD-3-clause"))
add("mingw-w64 runtime", "relvane.exe, relvane-cli.exe",
    copyright_of("mingw-w64-common", "*") + "\n\n" + licence("mingw-w64-common", "ZPL-2.1"))
add("winpthreads (mingw-w64)", "relvane.exe, relvane-cli.exe",
    copyright_of("mingw-w64-common", "mingw-w64-libraries/winpthreads/*") + "\n\n"
    + licence("mingw-w64-common", "expat") + "\n\n"
    + "include/pthread.h, include/pthread_compat.h:\n"
    + copyright_of("mingw-w64-common", "mingw-w64-libraries/winpthreads/include/pthread.h") + "\n\n"
    + licence("mingw-w64-common", "BSD-3-clause-Lockless"))
add("GCC runtime libraries (libstdc++, libgcc)", "relvane.exe, relvane-cli.exe (linked in); relvane, relvane-cli (shared)",
    "Copyright (C) Free Software Foundation, Inc.\n\n"
    "These libraries are covered by the GNU General Public License, version 3, with the\n"
    "GCC Runtime Library Exception, version 3.1, which lets programs compiled with GCC\n"
    "be distributed under terms of their own choice:\n\n"
    + between(doc / "gcc-mingw-w64-base" / "copyright", "GCC RUNTIME LIBRARY EXCEPTION", "libquadmath"))
codecs_used = "all programs (linked in on Windows; shared on Linux)"
ijg = sources / "libjpeg-turbo" / "README.ijg"
add("libjpeg-turbo 2.1.5", codecs_used,
    "This software is based in part on the work of the Independent JPEG Group.\n\n"
    "libjpeg-turbo is covered by the IJG License (the libjpeg API library), the Modified\n"
    "(3-clause) BSD License and the zlib License. From its README.ijg:\n\n"
    + between(ijg, "LEGAL ISSUES", "REFERENCES") + "\n\n"
    + between(sources / "libjpeg-turbo" / "LICENSE.md", "The Modified (3-clause) BSD License", "Why Three Licenses?"))
add("libpng 1.6.39", codecs_used, plain(sources / "libpng1.6" / "LICENSE"))
add("zlib 1.2.13", codecs_used, plain(sources / "zlib" / "LICENSE"))
add("OpenSSL (libcrypto)", "relvane, relvane-cli (Linux, shared)",
    copyright_of("libssl3", "*") + "\n\n"
    + "Licensed under the Apache License, Version 2.0:\n\n"
    + plain(pathlib.Path("/usr/share/common-licenses/Apache-2.0")))
add("Fontconfig", "relvane (Linux, shared)",
    plain(doc / "libfontconfig1" / "copyright").split("Copyright:", 1)[1])
add("libblkid (util-linux)", "relvane, relvane-cli (Linux, shared)",
    copyright_of("libblkid1", "libblkid/*") + "\n\n" + licence("libblkid1", "LGPL-2.1+"))

out = pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else root / "THIRD-PARTY-NOTICES.txt"
lines = [
    "Relvane: third-party notices",
    "",
    "Relvane (relvane, relvane-cli; relvane.exe, relvane-cli.exe on Windows) is built with the open-source",
    "libraries below. Their licences follow, as their authors publish them. The Windows programs carry these",
    "libraries inside them; on Linux the libraries marked \"shared\" come from the system's own packages.",
    "",
]
for title, used_in, _ in sections:
    lines.append(f"  - {title}: {used_in}")
for title, used_in, body in sections:
    lines += ["", "", "=" * 78, title, f"Used in: {used_in}", "=" * 78, "", body]
out.write_text("\n".join(lines) + "\n", encoding="utf-8")
