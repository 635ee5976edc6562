#!/usr/bin/env bash
# The Windows setup program under Wine, as an administrator runs it: a silent
# install (/S) lays the programs under Program Files with a Start menu entry
# and an "Apps and features" entry; relvane-cli.exe --version run from there
# prints the version; relvane.exe --demo opens from there (the window test);
# the silent uninstall registered for it removes every file it installed and
# its entries, and leaves a file the user put beside them.
#   setup_under_wine.sh SETUP_EXE VERSION WORK_DIR
# A fresh Wine prefix in WORK_DIR. Exit 77 when wine64 is missing.
set -euo pipefail
setup=$1 version=$2 work=$3
here=$(cd "$(dirname "$0")" && pwd)
wine=
for candidate in /usr/lib/wine/wine64 "$(command -v wine64 || true)"; do
  [ -n "$candidate" ] && [ -x "$candidate" ] && { wine=$candidate; break; }
done
[ -n "$wine" ] || { echo "SKIP: wine64 is not installed"; exit 77; }
wineserver=$(dirname "$wine")/wineserver
[ -x "$wineserver" ] || wineserver=$(command -v wineserver)
mkdir -p "$work"
work=$(cd "$work" && pwd)
export WINEPREFIX=$work/prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
trap '"$wineserver" -k 2>/dev/null || true' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\Relvane'
"$wine" "$setup" /S >/dev/null 2>&1
"$wineserver" -w
folder=$WINEPREFIX/drive_c/Program\ Files/Relvane
shortcut=$WINEPREFIX/drive_c/ProgramData/Microsoft/Windows/Start\ Menu/Programs/Relvane.lnk
for f in relvane.exe relvane-cli.exe THIRD-PARTY-NOTICES.txt README.txt Uninstall.exe; do
  [ -f "$folder/$f" ] || fail "the setup did not install $f"
done
[ -f "$shortcut" ] || fail "no Start menu entry"
entry=$("$wine" reg query "$key" 2>/dev/null | tr -d '\r') || fail "no Apps and features entry"
grep -q "DisplayVersion *REG_SZ *$version\$" <<<"$entry" || fail "the entry's version is not $version: $entry"

said=$("$wine" "$folder/relvane-cli.exe" --version 2>/dev/null | tr -d '\r')
[ "$said" = "relvane-cli $version" ] || fail "relvane-cli.exe --version said: $said"

# The window test starts a wineserver of its own for the prefix.
"$wineserver" -k 2>/dev/null || true
status=0
bash "$here/window_under_wine.sh" "$folder/relvane.exe" "$work/window" || status=$?
[ "$status" -eq 0 ] || [ "$status" -eq 77 ] || fail "the installed relvane.exe did not open and close"

echo "mine" >"$folder/notes.txt"
quiet=$(sed -n 's/^ *QuietUninstallString *REG_SZ *//p' <<<"$entry")
[[ $quiet == *'Uninstall.exe" /AllUsers /S' ]] || fail "the quiet uninstall command is: $quiet"
"$wine" "$folder/Uninstall.exe" /AllUsers /S >/dev/null 2>&1
"$wineserver" -w
left=$(cd "$folder" && ls)
[ "$left" = "notes.txt" ] || fail "after the uninstall the folder holds: $left"
[ ! -e "$shortcut" ] || fail "the Start menu entry is left"
if "$wine" reg query "$key" >/dev/null 2>&1; then fail "the Apps and features entry is left"; fi
echo "OK: installed, ran and uninstalled relvane $version"
