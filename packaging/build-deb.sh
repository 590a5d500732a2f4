#!/usr/bin/env bash
# Builds the Debian package from a configured and built tree.
# Usage: build-deb.sh <build-dir> <output-dir> <version>
# Prints the path of the package it wrote.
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

doc=$stage/usr/share/doc/$pkg
gzip -9n "$stage/usr/share/man/man8/VEQAgent.8"
gzip -9n "$doc"/*.md
install -m 644 "$src/packaging/debian/copyright" "$doc/copyright"
gzip -9n -c "$src/packaging/debian/changelog" >"$doc/changelog.gz"

# Library dependencies of every program and plugin, as dpkg-shlibdeps finds them.
mapfile -t elves < <(find "$stage" -type f \( -perm -u+x -o -name '*.so' \) -print)
mkdir -p "$work/src/debian"
printf 'Source: %s\n\nPackage: %s\nArchitecture: any\n' "$pkg" "$pkg" >"$work/src/debian/control"
depends=$(cd "$work/src" && dpkg-shlibdeps -O "${elves[@]/#/-e}" 2>/dev/null |
  sed -n 's/^shlibs:Depends=//p')

mkdir -m 755 "$stage/DEBIAN"
sed -e "s/@VERSION@/$version/" -e "s/@ARCH@/$arch/" -e "s/@DEPENDS@/$depends/" \
  -e "s/@SIZE@/$(du -sk --exclude=DEBIAN "$stage" | cut -f1)/" \
  "$src/packaging/debian/control.in" >"$stage/DEBIAN/control"
for script in postinst prerm postrm; do
  install -m 755 "$src/packaging/debian/$script" "$stage/DEBIAN/$script"
done
(cd "$stage" && find . -path ./DEBIAN -prune -o -type f -printf '%P\0' | LC_ALL=C sort -z |
  xargs -0 md5sum) >"$stage/DEBIAN/md5sums"
chmod 644 "$stage/DEBIAN/md5sums"

deb=$out/${pkg}_${version}_${arch}.deb
dpkg-deb --root-owner-group -Zxz --build "$stage" "$deb" >/dev/null
echo "$deb"
