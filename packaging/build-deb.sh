#!/usr/bin/env bash
# Builds the Debian packages from a configured and built tree: veqagent, and veqagent-alert with
# the desktop alert (GTK) when the tree built it, so that servers install no desktop libraries.
# Usage: build-deb.sh <build-dir> <output-dir> <version>
# Prints the path of each package it wrote, the agent's last.
set -euo pipefail
umask 022
build=$(cd "$1" && pwd)
mkdir -p "$2"
out=$(cd "$2" && pwd)
version=$3
src=$(cd "$(dirname "$0")/.." && pwd)
pkg=veqagent
arch=$(dpkg --print-architecture)

work=$(mktemp -d /tmp/veqagent-deb.XXXXXX)
trap 'rm -rf "$work"' EXIT
stage=$work/root
mkdir -m 755 "$stage"

DESTDIR=$stage cmake --install "$build" --prefix / --strip >/dev/null
DESTDIR=$stage cmake --install "$build" --prefix / --strip --component system >/dev/null

# The alert moves to a root of its own: everything below its .app folder.
alert_rel="Library/Application Support/Marn/YELK/bin/YUserAlert.app"
alert_stage=$work/alert
if [ -d "$stage/$alert_rel" ]; then
  mkdir -p "$alert_stage/$(dirname "$alert_rel")"
  mv "$stage/$alert_rel" "$alert_stage/$alert_rel"
fi

# Copyright and changelog (and the named documents) in the package's doc folder.
add_docs() { # <root> <package> [document...]
  local doc=$1/usr/share/doc/$2
  mkdir -p "$doc"
  for d in "${@:3}"; do gzip -9n -c "$d" >"$doc/$(basename "$d").gz"; done
  install -m 644 "$src/packaging/debian/copyright" "$doc/copyright"
  gzip -9n -c "$src/packaging/debian/changelog" >"$doc/changelog.gz"
}

# Library dependencies of every program and plugin below <root>, as dpkg-shlibdeps finds them.
shlib_depends() { # <root> <package>
  local elves
  mapfile -t elves < <(find "$1" -type f \( -perm -u+x -o -name '*.so' \) -print)
  rm -rf "$work/src" && mkdir -p "$work/src/debian"
  printf 'Source: %s\n\nPackage: %s\nArchitecture: any\n' "$2" "$2" >"$work/src/debian/control"
  (cd "$work/src" && dpkg-shlibdeps -O "${elves[@]/#/-e}" 2>/dev/null |
    sed -n 's/^shlibs:Depends=//p')
}

build_deb() { # <root> <package> <control template> [maintainer script...]
  local root=$1 name=$2
  mkdir -m 755 "$root/DEBIAN"
  sed -e "s/@VERSION@/$version/" -e "s/@ARCH@/$arch/" -e "s/@DEPENDS@/$(shlib_depends "$root" "$name")/" \
    -e "s/@SIZE@/$(du -sk --exclude=DEBIAN "$root" | cut -f1)/" "$3" >"$root/DEBIAN/control"
  for script in "${@:4}"; do
    install -m 755 "$src/packaging/debian/$script" "$root/DEBIAN/$script"
  done
  (cd "$root" && find . -path ./DEBIAN -prune -o -type f -printf '%P\0' | LC_ALL=C sort -z |
    xargs -0 md5sum) >"$root/DEBIAN/md5sums"
  chmod 644 "$root/DEBIAN/md5sums"
  local deb=$out/${name}_${version}_${arch}.deb
  dpkg-deb --root-owner-group -Zxz --build "$root" "$deb" >/dev/null
  echo "$deb"
}

gzip -9n "$stage/usr/share/man/man8/VEQAgent.8"
gzip -9n "$stage/usr/share/doc/$pkg"/*.md
add_docs "$stage" "$pkg"
if [ -d "$alert_stage" ]; then
  add_docs "$alert_stage" "$pkg-alert" "$src/docs/useralert.md"
  build_deb "$alert_stage" "$pkg-alert" "$src/packaging/debian/control-alert.in"
fi
build_deb "$stage" "$pkg" "$src/packaging/debian/control.in" postinst prerm postrm
