#!/usr/bin/env bash
# Fetches the sources of the window's toolkit, the codecs and {fmt} for the
# Windows build: Dear ImGui, GLFW and stb, libjpeg-turbo, libpng, zlib and
# fmt, as Debian source packages of exactly the versions whose -dev packages
# are installed, so that the Windows and the Linux programs are built from
# the same code.
#   tools/fetch_windows_sources.sh [DIR]     DIR: build/windows-sources
# Adds a deb-src entry for the archive that apt already uses when there is
# none. Fetched once; a later run with the same versions does nothing.
set -euo pipefail
cd "$(dirname "$0")/.."
dest=${1:-build/windows-sources}

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"

# The source version of an installed binary package (binary rebuilds such as
# +b1 do not change the source).
source_version() { dpkg-query -W -f='${source:Version}' "$1"; }

declare -A want=(
  [imgui]=$(source_version libimgui-dev)
  [glfw3]=$(source_version libglfw3-dev)
  [libstb]=$(source_version libstb-dev)
  [libjpeg-turbo]=$(source_version libjpeg62-turbo-dev)
  [libpng1.6]=$(source_version libpng-dev)
  [zlib]=$(source_version zlib1g-dev)
  [fmtlib]=$(source_version libfmt-dev)
)
packages=(imgui glfw3 libstb libjpeg-turbo libpng1.6 zlib fmtlib)

# The archive drops a Debian revision once a newer one (a security update)
# replaces it; the source of the same upstream version is then taken in the
# newest revision the archive still holds.
available_source() {
  local package=$1 version=$2 upstream
  upstream=${version%-*}
  apt-cache showsrc "$package" 2>/dev/null | awk '/^Version:/ { print $2 }' | grep -qxF "$version" && {
    echo "$version"
    return
  }
  apt-cache showsrc "$package" 2>/dev/null | awk '/^Version:/ { print $2 }' |
    grep -F "$upstream-" | sort -V | tail -n 1 | grep . || echo "$version"
}

stamp="$dest/versions.txt"
expected=$(for p in "${packages[@]}"; do echo "$p ${want[$p]}"; done)
if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$expected" ]; then
  exit 0
fi

# A deb-src entry for the archive of the first deb entry, in the format the
# machine uses.
have_deb_src() {
  grep -rqsE '^(deb-src[[:space:]]|Types:.*deb-src)' /etc/apt/sources.list /etc/apt/sources.list.d/
}
if ! have_deb_src; then
  if [ -f /etc/apt/sources.list.d/debian.sources ]; then
    # The first stanza with Types: deb, its URIs, Suites, Components and key.
    awk 'BEGIN { RS = ""; FS = "\n" }
         /(^|\n)Types:[^\n]*deb/ && !done {
           for (i = 1; i <= NF; i++) {
             if ($i ~ /^Types:/) print "Types: deb-src";
             else if ($i !~ /^#/) print $i;
           }
           done = 1
         }' /etc/apt/sources.list.d/debian.sources >/tmp/relvane-src.sources.$$
    $sudo install -m 644 /tmp/relvane-src.sources.$$ /etc/apt/sources.list.d/relvane-src.sources
    rm -f /tmp/relvane-src.sources.$$
  else
    line=$(grep -hE '^deb[[:space:]]' /etc/apt/sources.list | head -n 1)
    [ -n "$line" ] || { echo "no deb entry in /etc/apt/sources.list to mirror" >&2; exit 1; }
    echo "deb-src${line#deb}" | $sudo tee /etc/apt/sources.list.d/relvane-src.list >/dev/null
  fi
  $sudo apt-get update -qq
fi

rm -rf "$dest"
mkdir -p "$dest"
(
  cd "$dest"
  # apt's download sandbox user must be able to write here; as root without
  # that, apt warns and downloads unsandboxed, which is harmless.
  if [ "$(id -u)" -eq 0 ] && id _apt >/dev/null 2>&1; then chown _apt . || true; fi
  specs=()
  for p in "${packages[@]}"; do
    v=$(available_source "$p" "${want[$p]}")
    [ "$v" = "${want[$p]}" ] || echo "$p ${want[$p]} is no longer in the archive; fetching $v" >&2
    specs+=("$p=$v")
  done
  if ! apt-get source -qq "${specs[@]}" >fetch.log 2>&1; then
    # The deb-src entry may be new to apt's lists.
    $sudo apt-get update -qq
    apt-get source -qq "${specs[@]}" >fetch.log 2>&1 || { cat fetch.log >&2; exit 1; }
  fi
  rm -f ./*.dsc ./*.tar.* ./*.diff.gz
)
for p in "${packages[@]}"; do
  upstream=${want[$p]%-*}
  upstream=${upstream#*:}
  [ -d "$dest/$p-$upstream" ] || { echo "apt-get source did not unpack $p-$upstream" >&2; exit 1; }
  ln -sfn "$p-$upstream" "$dest/$p"
done
echo "$expected" >"$stamp"
