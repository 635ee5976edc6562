#!/usr/bin/env python3
# patch_entry.py IMAGE NAME11 FIELD VALUE: rewrites one field of every folder
# entry whose 11 raw name bytes are NAME11 (\xe5 stands for a deleted entry's
# first byte). FIELD: size (u32 at 28), hi (u16 at 20), lo (u16 at 26),
# attr (byte 11). Prints how many entries it changed.
import struct
import sys

image, name, field, value = sys.argv[1], sys.argv[2].encode("latin1"), sys.argv[3], int(sys.argv[4], 0)
name = name.replace(b"\\xe5", b"\xe5")
if len(name) != 11:
    sys.exit("NAME11 must be 11 bytes")
data = bytearray(open(image, "rb").read())
changed = 0
at = data.find(name)
while at != -1:
    if at % 32 == 0:
        if field == "size":
            struct.pack_into("<I", data, at + 28, value)
        elif field == "hi":
            struct.pack_into("<H", data, at + 20, value)
        elif field == "lo":
            struct.pack_into("<H", data, at + 26, value)
        elif field == "attr":
            data[at + 11] = value
        else:
            sys.exit("unknown field " + field)
        changed += 1
    at = data.find(name, at + 1)
open(image, "wb").write(data)
print(changed)
