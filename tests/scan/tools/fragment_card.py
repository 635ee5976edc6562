#!/usr/bin/env python3
# fragment_card.py WORK FAT SCENARIO FILE [FILE2...]: builds WORK/card.img with
# mkfs.fat and mtools, where FILE (and FILE2) were written by a first-free
# allocator (as cameras write) into gaps earlier deletions left, then
# deleted. Every mcopy starts from the first free cluster: mtools does so on
# FAT16, and on FAT32 once FSInfo's next-free hint is reset to cluster 2.
#
# SCENARIO:
#   pieces:N     FILE lies in N pieces; the files between them alternate
#                between deleted later (their entries remain) and live
#   overwrite:N  as pieces:N, then a later file is written over the second
#                piece (FSInfo's hint points there; FAT32 only)
#   lost:N       as pieces:N inside ::DCIM, but FILE stays and the card is
#                quick-formatted (mkfs.fat again) afterwards
#   interleave   FILE and FILE2 (the same size) in 2 pieces each, each
#                lying between the pieces of the other
#   around       FILE in one piece more than there are FILE2...: each of
#                those lies whole between two of its pieces
# SCENARIO+format: the card is then quick-formatted (mkfs.fat again), so
# that only a deep scan's carving finds the files.
# SCENARIO+wiped: the boot sector, the tables and the root folder are then
# zeroed, so that no filesystem is found at all.
# Prints the clusters of FILE (and FILE2) as mshowfat saw them before the
# deletions.
import os
import struct
import subprocess
import sys
import time

work, fat, scenario, target = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
others = sys.argv[5:]
second = others[0] if others else None
quick_format = scenario.endswith("+format")
wiped = scenario.endswith("+wiped")
scenario = scenario.removesuffix("+format").removesuffix("+wiped")
img = os.path.join(work, "card.img")
env = dict(os.environ, MTOOLS_SKIP_CHECK="1")
CLUSTER = 4096


def run(*args):
    subprocess.run(args, check=True, env=env, stdout=subprocess.DEVNULL)


folder = ""


def copy(path, name):
    if fat == 32:  # FSInfo next-free = 2
        with open(img, "r+b") as f:
            f.seek(512 + 492)
            f.write(struct.pack("<I", 2))
    run("mcopy", "-i", img, path, "::" + folder + name)


def delete(*names):
    run("mdel", "-i", img, *["::" + folder + n for n in names])


def filler(name, clusters, seed):
    path = os.path.join(work, name)
    with open(path, "wb") as f:
        f.write(os.urandom(clusters * CLUSTER - 100 * seed % 3000))
    return path


def clusters_of(name):
    out = subprocess.run(["mshowfat", "-i", img, "::" + folder + name], check=True, env=env, capture_output=True, text=True)
    return out.stdout.strip().split(" ", 1)[1] if " " in out.stdout.strip() else out.stdout.strip()


def need(path):
    return -(-os.path.getsize(path) // CLUSTER)


size_mb = 64 if fat == 16 else 300
subprocess.run(["truncate", "-s", f"{size_mb}M", img], check=True)
run("mkfs.fat", "-F", str(fat), "-s", "8", "-S", "512", "-n", "CARD", img)

if scenario.startswith(("pieces:", "overwrite:", "lost:")):
    pieces = int(scenario.split(":")[1])
    if scenario.startswith("lost:"):
        run("mmd", "-i", img, "::DCIM")
        folder = "DCIM/"
    if scenario.startswith("overwrite:"):
        run("mmd", "-i", img, "::later")  # so that the later file takes no deleted entry's place
    total = need(target)
    per = max(1, total // pieces)
    names = []
    for i in range(pieces):
        gap = per if i < pieces - 1 else total - per * (pieces - 1) + 5
        names.append((f"g{i}", filler(f"g{i}", gap, i)))
        names.append((f"b{i}", filler(f"b{i}", 2 + (i * 3) % 7, i + 7)))
    for name, path in names:
        copy(path, name)
    gap_starts = {}
    for i in range(pieces):
        gap_starts[i] = clusters_of(f"g{i}")
    delete(*[f"g{i}" for i in range(pieces)])
    copy(target, "target.jpg" if target.endswith(".jpg") else "target" + os.path.splitext(target)[1])
    tname = "target" + os.path.splitext(target)[1]
    print(tname, clusters_of(tname))
    delete(*[f"b{i}" for i in range(pieces) if i % 2 == 0])  # the odd ones stay, as walls
    if scenario.startswith("lost:"):
        run("mkfs.fat", "-F", str(fat), "-s", "8", "-S", "512", "-n", "CARD", img)
    else:
        delete(tname)
    if scenario.startswith("overwrite:"):
        # A later file written over the second piece.
        time.sleep(2)  # written later, as its time says
        first = int(gap_starts[1].strip("<>").split("-")[0])
        with open(img, "r+b") as f:
            f.seek(512 + 492)
            f.write(struct.pack("<I", first))
        run("mcopy", "-i", img, filler("later", 3, 99), "::later/later")
elif scenario == "interleave":
    # g0 w0 g1 w1 g2 w2 g3: the first file goes into g0 and g2, the second
    # into g1 and g3; then both are deleted, and so are the files between.
    total = need(target)
    half = total // 2
    for i in range(4):
        copy(filler(f"g{i}", half if i < 2 else total - half + 3, i), f"g{i}")
        if i < 3:
            copy(filler(f"w{i}", 3, i + 5), f"w{i}")
    delete("g0", "g2")
    copy(target, "a.jpg")
    delete("g1", "g3")
    copy(second, "b.jpg")
    print("a.jpg", clusters_of("a.jpg"))
    print("b.jpg", clusters_of("b.jpg"))
    delete("w0", "w1", "w2", "a.jpg", "b.jpg")
elif scenario == "around":
    # g0 o0 g1 o1 ... g(N): FILE goes into the gaps, the other files stay
    # whole between its pieces.
    pieces = len(others) + 1
    total = need(target)
    per = max(1, total // pieces)
    for i in range(pieces):
        copy(filler(f"g{i}", per if i < pieces - 1 else total - per * (pieces - 1) + 5, i), f"g{i}")
        if i < len(others):
            copy(others[i], f"o{i}.jpg")
    delete(*[f"g{i}" for i in range(pieces)])
    copy(target, "target.jpg")
    print("target.jpg", clusters_of("target.jpg"))
else:
    sys.exit("unknown scenario " + scenario)

if quick_format:
    run("mkfs.fat", "-F", str(fat), "-s", "8", "-S", "512", "-n", "CARD", img)

if wiped:
    with open(img, "r+b") as f:
        boot = f.read(512)
        bps, spc, reserved, fats = struct.unpack_from("<HBHB", boot, 11)
        per_fat = struct.unpack_from("<H", boot, 22)[0] or struct.unpack_from("<I", boot, 36)[0]
        data = (reserved + fats * per_fat) * bps + (32 * 512 if fat == 16 else 0)
        f.seek(0)
        f.write(bytes(data + spc * bps))
