#!/usr/bin/env python3
"""A card image of camera photos for the window's grid: COUNT JPEGs (made by
ImageMagick, dated by exiftool over DAYS days from 2026-05-01, each with an
Exif thumbnail as cameras write) on a FAT32 volume (mkfs.fat, mtools) in
DCIM/100CANON and DCIM/101CANON; then some deleted (mdel), the folder
entries of 101CANON wiped so a deep scan finds those photos only by their
signatures, and a stretch of the data zeroed so a few are damaged.
   make_photo_card.py OUT.img [COUNT] [DAYS]
Prints one line per day, "YYYY-MM-DD N", the photos taken that day that
stay listed with their dates (deleted ones included: their data is intact).
"""
import os
import random
import shutil
import subprocess
import sys
import tempfile

out = sys.argv[1]
count = int(sys.argv[2]) if len(sys.argv) > 2 else 2000
days = int(sys.argv[3]) if len(sys.argv) > 3 else 30
rng = random.Random(7)
work = tempfile.mkdtemp()
bases = []
for seed in range(24):
    base = os.path.join(work, f"base{seed}.jpg")
    subprocess.run(["convert", "-seed", str(seed), "-size", "640x480", "plasma:", "-quality", "85", base], check=True)
    bases.append(base)
subprocess.run(["convert", bases[0], "-resize", "160x120", os.path.join(work, "thumb.jpg")], check=True)

# Days get uneven numbers of photos, as holidays do; in time order.
weights = [rng.choice([1, 1, 2, 4, 8]) for _ in range(days)]
taken = sorted(
    (rng.choices(range(days), weights)[0], rng.randrange(7 * 3600, 22 * 3600)) for _ in range(count))
folders = {"100CANON": os.path.join(work, "100CANON"), "101CANON": os.path.join(work, "101CANON")}
for path in folders.values():
    os.makedirs(path)
args = []
photos = []
# The last tenth (the latest days) go to 101CANON, whose entries are wiped.
for i, (day, second) in enumerate(taken):
    folder = "101CANON" if i >= count * 9 // 10 else "100CANON"
    name = f"IMG_{i + 1:04}.JPG"
    path = os.path.join(folders[folder], name)
    with open(bases[i % len(bases)], "rb") as src, open(path, "wb") as dst:
        dst.write(src.read())
    stamp = f"2026:05:{day + 1:02} {second // 3600:02}:{second // 60 % 60:02}:{second % 60:02}"
    args += [f"-DateTimeOriginal={stamp}", f"-ThumbnailImage<={work}/thumb.jpg", f"-ImageUniqueID={i:032}", path,
             "-execute"]
    photos.append((folder, name, day))
with open(os.path.join(work, "args"), "w") as f:
    f.write("\n".join(args) + "\n")
subprocess.run(["exiftool", "-@", os.path.join(work, "args"), "-common_args", "-q", "-overwrite_original"], check=True,
               stdout=subprocess.DEVNULL)

size_mb = max(64, count * 80 // 1024 + 48)
subprocess.run(["rm", "-f", out])
subprocess.run(["mkfs.fat", "-F", "32", "-C", out, str(size_mb * 1024)], check=True, stdout=subprocess.DEVNULL)
env = dict(os.environ, MTOOLS_SKIP_CHECK="1")
subprocess.run(["mmd", "-i", out, "::DCIM"], check=True, env=env)
for folder, path in folders.items():
    subprocess.run(["mcopy", "-i", out, "-s", path, "::DCIM/"], check=True, env=env)
# Some deleted: their entries stay, marked deleted, their data intact.
for folder, name, day in photos[5:count * 9 // 10:37]:
    subprocess.run(["mdel", "-i", out, f"::DCIM/{folder}/{name}"], check=True, env=env)

with open(out, "r+b") as f:
    data = bytearray(f.read())
    # 101CANON's entries: the clusters that hold its names are zeroed.
    first = count * 9 // 10 + 1
    for i in range(first, count + 1):
        at = data.find(f"IMG_{i:04}JPG".encode())
        if at >= 0:
            f.seek(at // 512 * 512)
            f.write(bytes(512))
            data[at // 512 * 512:at // 512 * 512 + 512] = bytes(512)
    # A stretch of zeros in the photos of the days before 101CANON's.
    victim = count * 85 // 100
    at = data.find(f"{victim:032}".encode())
    f.seek(at + 4096)
    f.write(bytes(48 * 1024))
    damaged_day = photos[victim - 1][2]

shutil.rmtree(work)

per_day = {}
for folder, name, day in photos:
    per_day[day] = per_day.get(day, 0) + 1
for day in sorted(per_day):
    print(f"2026-05-{day + 1:02} {per_day[day]}" + ("   (damaged photos)" if day == damaged_day else ""))
