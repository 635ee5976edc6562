#!/usr/bin/env bash
# Makes the two packages from existing builds and checks what they hold:
#   build/packages/relvane-windows-x64.zip   from build/mingw: relvane.exe, relvane-cli.exe,
#                                            THIRD-PARTY-NOTICES.txt and README.txt
#   build/packages/relvane-setup-{version}-x64.exe   the same files in a setup program (NSIS)
#   build/packages/relvane_{version}_amd64.deb   from build/ci through CPack: relvane,
#                                            relvane-cli, their manual pages, the desktop
#                                            entry, its AppStream description and the icons
# Build first: cmake --build build/mingw; cmake --build build/ci --target relvane relvane-cli
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
out=$root/build/packages
rm -rf "$out"
mkdir -p "$out"

need() {
  for f in "$@"; do
    [ -f "$f" ] || { echo "package.sh: $f is missing; build it first" >&2; exit 1; }
  done
}

# The zip: the programs, the notices and a short README with Windows line ends.
win=build/mingw
stage=$out/relvane-windows-x64
mkdir -p "$stage"
files=(relvane.exe relvane-cli.exe THIRD-PARTY-NOTICES.txt README.txt)
need "$win/src/app/relvane.exe" "$win/src/cli/relvane-cli.exe" THIRD-PARTY-NOTICES.txt
cp "$win/src/app/relvane.exe" "$win/src/cli/relvane-cli.exe" "$stage/"
sed 's/$/\r/' THIRD-PARTY-NOTICES.txt > "$stage/THIRD-PARTY-NOTICES.txt"
sed 's/$/\r/' packaging/README-windows.txt > "$stage/README.txt"
(cd "$stage" && zip -q -X "$out/relvane-windows-x64.zip" "${files[@]}")
listed=$(python3 -c 'import sys, zipfile; print(" ".join(sorted(zipfile.ZipFile(sys.argv[1]).namelist())), end=" ")' \
  "$out/relvane-windows-x64.zip")
wanted=$(printf '%s\n' "${files[@]}" | LC_ALL=C sort | tr '\n' ' ')
[ "$listed" = "$wanted" ] || { echo "package.sh: the zip holds: $listed" >&2; exit 1; }
for exe in "${files[@]}"; do
  [[ $exe == *.exe ]] || continue
  # MZ, then the PE header with the machine type of x86-64.
  python3 - "$stage/$exe" <<'PY' || { echo "package.sh: $exe is not a 64-bit Windows program" >&2; exit 1; }
import struct, sys
data = open(sys.argv[1], "rb").read(4096)
pe = struct.unpack_from("<I", data, 0x3C)[0]
sys.exit(0 if data[:2] == b"MZ" and data[pe:pe + 4] == b"PE\0\0" and data[pe + 4:pe + 6] == b"\x64\x86" else 1)
PY
done

# The setup program, made by NSIS from the same files and the program's icon.
version=$(sed -n 's/^project(Relvane VERSION \([0-9.]*\) .*/\1/p' CMakeLists.txt)
setup=$out/relvane-setup-$version-x64.exe
need "$win/src/app/relvane.ico"
cp "$win/src/app/relvane.ico" "$stage/"
makensis -V2 -WX -DVERSION="$version" -DSTAGE="$stage" -DOUTFILE="$setup" packaging/relvane.nsi >/dev/null
rm "$stage/relvane.ico"

# The Debian package, made by CPack from the ci build's install rules.
need build/ci/src/app/relvane build/ci/src/cli/relvane-cli
(cd build/ci && cpack -G DEB -B "$out" >/dev/null)
rm -rf "$out/_CPack_Packages"
deb=$(ls "$out"/relvane_*_amd64.deb)
want="./usr/bin/relvane
./usr/bin/relvane-cli
./usr/share/applications/relvane.desktop
./usr/share/doc/relvane/THIRD-PARTY-NOTICES.txt
./usr/share/doc/relvane/changelog.gz
./usr/share/doc/relvane/copyright
./usr/share/icons/hicolor/512x512/apps/relvane.png
./usr/share/icons/hicolor/96x96/apps/relvane.png
./usr/share/man/man1/relvane-cli.1.gz
./usr/share/man/man1/relvane.1.gz
./usr/share/metainfo/software.talvik.Relvane.metainfo.xml"
got=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $NF}' | LC_ALL=C sort)
[ "$got" = "$want" ] || { echo "package.sh: the .deb holds:"; echo "$got"; exit 1; } >&2
depends=$(dpkg-deb -f "$deb" Depends)
for lib in libc6 libstdc++6 libglfw3 libfontconfig1 libssl3 libblkid1; do
  [[ $depends == *"$lib"* ]] || { echo "package.sh: Depends lacks $lib: $depends" >&2; exit 1; }
done
# Unpacked into a throwaway root, the command-line program runs.
unpacked=$(mktemp -d)
trap 'rm -rf "$unpacked"' EXIT
dpkg -x "$deb" "$unpacked"
"$unpacked/usr/bin/relvane-cli" map show docs/samples/interrupted.map | grep -q '^Total: 16777216 bytes$'
"$unpacked/usr/bin/relvane-cli" --version | grep -qx "relvane-cli $(dpkg-deb -f "$deb" Version)"
if command -v desktop-file-validate >/dev/null; then desktop-file-validate "$unpacked/usr/share/applications/relvane.desktop"; fi
# Debian's own checks: no error and no warning (information is allowed).
if command -v lintian >/dev/null; then
  said=$(lintian --tag-display-limit 0 "$deb" 2>/dev/null | grep -E '^[EW]: ' || true)
  [ -z "$said" ] || { echo "package.sh: lintian says:"; echo "$said"; exit 1; } >&2
fi
if command -v appstreamcli >/dev/null; then
  appstreamcli validate --no-net "$unpacked/usr/share/metainfo/software.talvik.Relvane.metainfo.xml" >/dev/null
fi

echo "Packages in $out:"
(cd "$out" && ls -l relvane-windows-x64.zip "$(basename "$setup")" "$(basename "$deb")")
