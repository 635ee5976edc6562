#!/usr/bin/env python3
"""Runs the Windows test programs of a cross build under Wine.

    python3 tools/wine_tests.py BUILD_DIR [--linux-side PROGRAM ...]

BUILD_DIR is the mingw build (its windows-tests.txt lists the programs).
Each program runs under wine64 with GoogleTest's XML output, and the result
is read from that XML: a run fails when its XML is missing or malformed,
when it reports a failure or an error, or when the program fails without
saying why. PROGRAM (Linux test programs such as relvane_wine_tests) run
natively with the same checks and with RELVANE_WINE, RELVANE_WINDOWS_CLI and
WINEPREFIX set, so that they can run the Windows relvane-cli.exe.

One persistent wineserver serves every run (started once, ended at the end).
The programs run --jobs at a time (one per processor by default), the
largest first so that the longest start early; each test makes its files in
a temporary folder of its own, and each program's results go to its own XML
file, so that they do not meet. Each program's summary is printed when it
ends. Without wine64 the whole run is skipped with a message.
"""
import argparse
import concurrent.futures
import os
import pathlib
import shutil
import subprocess
import sys
import threading
import time
import xml.etree.ElementTree as ET

WINE_DIR = pathlib.Path("/usr/lib/wine")
# The zone every test program starts in, and the skip message of a test that
# needs another one (tests/support/test_support_win32.cpp).
FIRST_ZONE = "CET-1CEST,M3.5.0,M10.5.0/3"
ZONE_SKIP = "the Windows time zone is not "


def find_wine():
    for candidate in (WINE_DIR / "wine64", shutil.which("wine64")):
        if candidate and pathlib.Path(candidate).is_file():
            server = pathlib.Path(candidate).parent / "wineserver"
            if not server.is_file():
                server = pathlib.Path(shutil.which("wineserver") or "")
            return pathlib.Path(candidate), server
    return None, None


def read_results(xml_path):
    """(tests, failed names, skipped names) from a GoogleTest XML file, or an error text."""
    if not xml_path.is_file():
        return "no XML output"
    try:
        root = ET.parse(xml_path).getroot()
    except ET.ParseError as e:
        return f"malformed XML output: {e}"
    if root.tag != "testsuites":
        return "XML output is not GoogleTest's"
    tests, failed, skipped = 0, [], []
    for case in root.iter("testcase"):
        tests += 1
        name = f"{case.get('classname')}.{case.get('name')}"
        if case.find("failure") is not None or case.find("error") is not None:
            failed.append(name)
        elif case.get("result") == "skipped" or case.find("skipped") is not None:
            message = case.find("skipped")
            text = message.get("message", "") if message is not None else ""
            # GoogleTest puts the place of the skip first: "file:line\nwhy".
            first, _, rest = text.partition("\n")
            skipped.append((name, rest if rest and ":" in first else text))
    return tests, failed, skipped


def windows_path(path):
    """A Linux path as a Windows program under Wine names it (drive Z: is /)."""
    return "Z:" + str(path).replace("/", "\\")


def run_one(command, xml_path, env, timeout, windows):
    xml_path.unlink(missing_ok=True)
    started = time.monotonic()
    xml_arg = windows_path(xml_path) if windows else str(xml_path)
    try:
        proc = subprocess.run(command + [f"--gtest_output=xml:{xml_arg}"], env=env, timeout=timeout,
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        status, output = proc.returncode, proc.stdout.decode("utf-8", "replace")
    except subprocess.TimeoutExpired as e:
        status, output = "timeout", (e.stdout or b"").decode("utf-8", "replace")
    return status, output, time.monotonic() - started


def run_program(command, name, windows, out, env, timeout):
    """Runs one program (and its tests for other time zones again in them):
    (tests, failed, skipped, report lines, problems)."""
    lines, problems = [], []
    xml_path = out / f"{name}.xml"
    status, output, seconds = run_one(command, xml_path, env, timeout, windows)
    results = read_results(xml_path)
    if isinstance(results, str):
        problems.append(f"{name}: {results} (exit status {status})")
        lines.append(output[-4000:])
        lines.append(f"{name}: {results} (exit status {status}), {seconds:.1f} s")
        return 0, [], [], lines, problems
    tests, failed, skipped = results
    # Tests for another time zone run again in it: Wine takes the Windows
    # zone from TZ when the program starts.
    zones = {}
    for skip, why in skipped:
        if why.startswith(ZONE_SKIP):
            zones.setdefault(why[len(ZONE_SKIP):].strip(), []).append(skip)
    for zone, names in zones.items():
        zone_xml = out / f"{name}.{len(names)}.xml"
        zone_env = dict(env, TZ=zone)
        zone_status, zone_output, zone_seconds = run_one(
            command + ["--gtest_filter=" + ":".join(names)], zone_xml, zone_env, timeout, windows)
        seconds += zone_seconds
        zone_results = read_results(zone_xml)
        if isinstance(zone_results, str):
            lines.append(zone_output[-4000:])
            problems.append(f"{name} in the zone {zone}: {zone_results} (exit status {zone_status})")
            continue
        _, zone_failed, zone_skipped = zone_results
        failed += zone_failed
        skipped = [s for s in skipped if s[0] not in names or s[0] in {z[0] for z in zone_skipped}]
        if zone_failed:
            lines.append(zone_output[-8000:])
    lines.insert(0, f"{name}: {tests} tests, {tests - len(failed) - len(skipped)} passed, {len(skipped)} skipped, "
                    f"{len(failed)} failed, {seconds:.1f} s")
    if failed:
        lines.append(output[-8000:])
        problems.append(f"{name}: failed " + ", ".join(failed))
    elif status != 0:
        lines.append(output[-4000:])
        problems.append(f"{name}: exit status {status} although no test failed")
    return tests, failed, skipped, lines, problems


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build_dir", type=pathlib.Path)
    parser.add_argument("--linux-side", nargs="*", default=[], type=pathlib.Path)
    parser.add_argument("--timeout", type=int, default=600)
    parser.add_argument("--jobs", type=int, default=len(os.sched_getaffinity(0)))
    parser.add_argument("--show-skips", action="store_true")
    args = parser.parse_args()

    wine, wineserver = find_wine()
    if wine is None:
        print("wine64 is not installed: the Windows tests are skipped")
        return 0
    build = args.build_dir.resolve()
    listing = build / "windows-tests.txt"
    if not listing.is_file():
        print(f"{listing} is missing: build the windows_tests target first")
        return 1
    programs = [pathlib.Path(line) for line in listing.read_text().split() if line]
    out = build / "wine-results"
    out.mkdir(exist_ok=True)

    env = dict(os.environ)
    env.pop("DISPLAY", None)
    env.setdefault("WINEPREFIX", str(build / "wine-prefix"))
    env["WINEDEBUG"] = "-all"
    env["TZ"] = FIRST_ZONE
    env["WINEDLLOVERRIDES"] = "mscoree,mshtml="  # no Mono or Gecko installer prompts
    env["RELVANE_WINE"] = str(wine)
    env["RELVANE_WINDOWS_CLI"] = str(build / "src" / "cli" / "relvane-cli.exe")

    started = time.monotonic()
    pathlib.Path(env["WINEPREFIX"]).mkdir(parents=True, exist_ok=True)
    subprocess.run([str(wineserver), "-p"], env=env, check=False)
    # The first start makes the prefix; later ones are quick.
    subprocess.run([str(wine), "cmd", "/c", "exit"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                   timeout=300, check=False)
    ready = time.monotonic() - started

    problems = []
    totals = [0, 0, 0]
    # The largest programs, which hold the most tests, first.
    programs.sort(key=lambda p: p.stat().st_size if p.is_file() else 0, reverse=True)
    runs = [([str(wine), str(p)], p.stem, True) for p in programs]
    runs += [([str(p.resolve())], p.name, False) for p in args.linux_side]
    printing = threading.Lock()

    def run_and_report(command, name, windows):
        tests, failed, skipped, lines, found = run_program(command, name, windows, out, env, args.timeout)
        with printing:
            for line in lines:
                print(line)
            if args.show_skips:
                for skip, why in skipped:
                    print(f"  skipped {skip}: {why}")
            sys.stdout.flush()
            totals[0] += tests
            totals[1] += len(failed)
            totals[2] += len(skipped)
            problems.extend(found)

    try:
        with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, args.jobs)) as pool:
            for done in [pool.submit(run_and_report, *run) for run in runs]:
                done.result()
    finally:
        subprocess.run([str(wineserver), "-k"], env=env, check=False)

    print(f"Windows tests under Wine: {totals[0]} tests, {totals[1]} failed, {totals[2]} skipped; "
          f"{time.monotonic() - started:.0f} s in all ({ready:.0f} s to start Wine)")
    for p in problems:
        print("FAILED:", p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
