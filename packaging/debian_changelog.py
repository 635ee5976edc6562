#!/usr/bin/env python3
"""Writes the Debian package's changelog from CHANGELOG.md's newest entry.

  debian_changelog.py CHANGELOG.md VERSION MAINTAINER OUT

OUT is gzip-compressed with no name or time stamp in it, so that the same
input always makes the same bytes. The entry's date is the commit time of
the source (SOURCE_DATE_EPOCH when set), else now.
"""
import email.utils
import gzip
import os
import re
import sys
import textwrap
import time


def newest_entry(text, version):
    """The items of the entry whose heading starts with the version."""
    m = re.search(r'^## ' + re.escape(version) + r'\b.*?$(.*?)(?=^## |\Z)', text, re.MULTILINE | re.DOTALL)
    if not m:
        sys.exit(f"debian_changelog.py: CHANGELOG.md has no entry for {version}")
    items, current = [], None
    for line in m.group(1).splitlines():
        if line.startswith("- "):
            current = [line[2:].strip()]
            items.append(current)
        elif current is not None and line.startswith("  ") and line.strip():
            current.append(line.strip())
        else:
            current = None
    return [" ".join(i).replace("`", "") for i in items]


def main():
    source, version, maintainer, out = sys.argv[1:5]
    items = newest_entry(open(source, encoding="utf-8").read(), version)
    when = float(os.environ.get("SOURCE_DATE_EPOCH", time.time()))
    lines = [f"relvane ({version}) unstable; urgency=medium", ""]
    for item in items:
        lines += textwrap.wrap(item, 76, initial_indent="  * ", subsequent_indent="    ")
    lines += ["", f" -- {maintainer}  {email.utils.formatdate(when)}", ""]
    with open(out, "wb") as f, gzip.GzipFile(filename="", mode="wb", fileobj=f, compresslevel=9, mtime=0) as z:
        z.write("\n".join(lines).encode("utf-8"))


if __name__ == "__main__":
    main()
