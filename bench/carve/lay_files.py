#!/usr/bin/env python3
"""Lays the files of a folder into a benchmark image the way a card fills up.

    lay_files.py FOLDER IMAGE LISTING SIZE_BYTES SEED [--tag-jpegs]

Runs of files picked at random (each padded with random bytes to a 32 KiB
cluster), then runs of random data, until the image has SIZE_BYTES. LISTING
gets one line per file laid in: its SHA-256, its kind (extension) and its
number. --tag-jpegs puts a numbered comment segment into every JPEG copy so
that each copy is a different file.
"""
import hashlib
import os
import random
import sys

folder, image, listing, size, seed = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4]), int(sys.argv[5])
tag_jpegs = "--tag-jpegs" in sys.argv[6:]
rng = random.Random(seed)
names = sorted(os.listdir(folder))
files = {n: open(os.path.join(folder, n), "rb").read() for n in names}
cluster = 32 * 1024
pos, n, sums = 0, 0, []
with open(image + ".tmp", "wb") as f:
    while pos < size:
        for _ in range(rng.randrange(3, 30)):
            name = rng.choice(names)
            data = files[name]
            kind = os.path.splitext(name)[1][1:]
            if tag_jpegs and kind == "jpg":
                note = b"relvane bench photo %d" % n
                data = data[:2] + b"\xff\xfe" + (len(note) + 2).to_bytes(2, "big") + note + data[2:]
            if pos + len(data) > size:
                break
            f.write(data)
            sums.append("%s  %s %d" % (hashlib.sha256(data).hexdigest(), kind, n))
            n += 1
            pad = min(-(pos + len(data)) % cluster, size - pos - len(data))
            f.write(os.urandom(pad))
            pos += len(data) + pad
        noise = min(rng.randrange(1, 64) * cluster * 16, size - pos)
        f.write(os.urandom(noise))
        pos += noise
os.rename(image + ".tmp", image)
with open(listing, "w") as out:
    out.write("\n".join(sums) + "\n")
