#!/usr/bin/env bash
# Builds the Debian packages of every supported release, each inside a clean root of that release
# (amd64 natively, with the unit tests; arm64 cross-built), and writes a signed apt repository.
#
# Usage: build-packages.sh <out> [release...]      (default: every release below)
#   <out>/<codename>/<arch>/          the packages of that release (.deb, -dbgsym .ddeb) and
#                                     lintian.txt, the release's own lintian on them
#   <out>/previous/<codename>/amd64/  the same tree packaged with a lower version (~debNNu0),
#                                     which the upgrade tests install first
#   <out>/repo/                       the apt repository (suites = codenames, component main),
#                                     signed; its public key is veqagent-archive-keyring.gpg
#
# Environment:
#   VEQAGENT_REPO_KEY   the gpg key (fingerprint or id, in GNUPGHOME) that signs the repository;
#                       without it a throw-away key is made for this build
#   VEQ_BUILD_CACHE     where the build roots are cached (~/.cache/veqagent-build)
#   VEQ_ARCHES          the architectures to build (default "amd64 arm64")
#   VEQ_REPO_ONLY=1     builds nothing: (re)writes and signs the repository from the packages
#                       already in <out>
set -euo pipefail
umask 022
[ $# -ge 1 ] || { echo "usage: build-packages.sh <out> [release...]" >&2; exit 2; }
mkdir -p "$1"
out=$(cd "$1" && pwd)
rm -f "$out"/failed-*.log
shift
src=$(cd "$(dirname "$0")/.." && pwd)
releases=(bookworm trixie)
[ $# -eq 0 ] || releases=("$@")
read -r -a arches <<<"${VEQ_ARCHES:-amd64 arm64}"
cache=${VEQ_BUILD_CACHE:-$HOME/.cache/veqagent-build}
ccache_dir=${CCACHE_DIR:-$HOME/.cache/ccache}
base_version=$(sed -n '1s/^veqagent (\([^)]*\)).*/\1/p' "$src/debian/changelog")

declare -A release_number=([bookworm]=12 [trixie]=13)
# The host architecture the roots are made for; arm64 is cross-built in the same root.
native=$(dpkg --print-architecture)

log() { printf 'build-packages: %s\n' "$*" >&2; }
die() { log "$*"; exit 1; }

[ "$native" = amd64 ] || die "the build roots are amd64 roots; this machine is $native"
for r in "${releases[@]}"; do
  [ -n "${release_number[$r]:-}" ] || die "unknown release $r (known: ${!release_number[*]})"
done

work=$(mktemp -d /var/tmp/veqagent-pkg.XXXXXX)
cleanup() {
  [ -n "${GNUPGHOME_TMP:-}" ] && gpgconf --homedir "$GNUPGHOME_TMP" --kill all 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# The Debian archive this machine's apt uses (mmdebstrap fetches each release from it).
mirror() {
  /usr/bin/python3 -c 'import sys; sys.path.insert(0, sys.argv[1]); import sysroot
print(sysroot.apt_sources())' "$src/tests/system"
}

# Build-Depends of debian/control: the part of the roots that follows the tree.
build_depends() {
  sed -n '/^Build-Depends:/,/^[A-Z][A-Za-z-]*:/p' "$src/debian/control" | sed '$d'
}

# The cached build root of a release for one target architecture: build-essential, lintian and
# ccache, and the package's build dependencies, native ones for amd64; for arm64 the cross
# compiler and the arm64 build dependencies through multiarch (a root of its own: some -dev
# packages of the two architectures cannot be installed side by side). Keyed by everything that
# goes into it; earlier keys are removed.
build_root() { # <codename> <arch> -> prints the tar file
  local suite=$1 arch=$2 url key tar
  url=$(mirror)
  key=$( (echo "$suite $arch $url lintian ccache fakeroot"; build_depends) | sha256sum | cut -c1-16)
  tar=$cache/build-$suite-$arch-$key.tar
  if [ ! -e "$tar" ]; then
    mkdir -p "$cache" "$work/deps/debian"
    cp "$src/debian/control" "$work/deps/debian/control"
    local archlist=$native include=ccache,lintian,fakeroot build_dep="apt-get build-dep -y -q"
    if [ "$arch" != "$native" ]; then
      archlist=$native,$arch
      include+=,crossbuild-essential-$arch
      build_dep+=" -a $arch -P nocheck"
    fi
    log "making the $suite build root for $arch (cached as $tar)"
    mmdebstrap --quiet --variant=buildd --format=tar --architectures="$archlist" \
      --include="$include" --customize-hook="copy-in $work/deps /tmp" \
      --customize-hook="chroot \"\$1\" $build_dep ./tmp/deps" \
      --customize-hook='rm -rf "$1/tmp/deps"' "$suite" "$tar.part" "deb $url $suite main" ||
      die "could not make the $suite build root for $arch"
    mv "$tar.part" "$tar"
    find "$cache" -maxdepth 1 -name "build-$suite-$arch-*.tar" ! -path "$tar" -delete
  fi
  echo "$tar"
}

# The tree as it stands (committed or not, without build folders), copied to <dir>.
copy_tree() { # <dir>
  mkdir -p "$1"
  if git -C "$src" rev-parse --git-dir >/dev/null 2>&1; then
    (cd "$src" && git ls-files -z --cached --others --exclude-standard |
      while IFS= read -r -d '' f; do
        if [ -e "$f" ] || [ -L "$f" ]; then printf '%s\0' "$f"; fi
      done | tar --null -T - -cf -) | tar -C "$1" -xf -
  else
    tar -C "$src" --exclude='./build*' --exclude=./.git -cf - . | tar -C "$1" -xf -
  fi
}

# A changelog entry for the release's own build, above the tree's.
add_changelog_entry() { # <tree> <version> <codename>
  local f=$1/debian/changelog
  {
    printf 'veqagent (%s) %s; urgency=medium\n\n' "$2" "$3"
    printf '  * Built for Debian %s (%s).\n\n' "${release_number[$3]}" "$3"
    printf ' -- VEQAgent Maintainers <veqagent@example.org>  %s\n\n' \
      "$(date -R -d "@${SOURCE_DATE_EPOCH:-$(date +%s)}")"
    cat "$f"
  } >"$f.new"
  mv "$f.new" "$f"
}

# Ends the run after a failed build: the output of the unit tests that failed and the log's end,
# the whole log kept as <out>/failed-<name>.log.
build_failed() { # <log> <what>
  local keep=$out/failed-$(basename "$1")
  cp "$1" "$keep"
  grep -A 40 -E '\*\*\*(Failed|Exception|Timeout)' "$1" | head -n 200 >&2 || true
  tail -n 40 "$1" >&2
  die "$2 failed (the whole log: $keep)"
}

# Runs a command inside a build root (not booted), with the host's ccache folder.
in_root() { # <root> <command...>
  local root=$1
  shift
  systemd-nspawn --register=no --keep-unit --quiet --as-pid2 -D "$root" \
    --bind="$ccache_dir:/ccache" --setenv=CCACHE_DIR=/ccache --setenv=LC_ALL=C.UTF-8 \
    --setenv=DEB_BUILD_OPTIONS="parallel=$(nproc) ${DEB_BUILD_OPTIONS:-}" "$@"
}

# One release: amd64 (with the unit tests) and the lower "previous" version, then arm64, each in
# a fresh copy of its root.
build_release() { # <codename>
  local suite=$1 n=${release_number[$1]} arch
  for arch in "${arches[@]}"; do
    build_arch "$suite" "$n" "$arch"
  done
}

build_arch() { # <codename> <release number> <arch>
  local suite=$1 n=$2 arch=$3 tar root tree dest
  tar=$(build_root "$suite" "$arch")
  root=$work/root-$suite-$arch
  mkdir -p "$root" "$ccache_dir"
  tar -C "$root" --numeric-owner -xpf "$tar"
  tree=$root/build/$arch/veqagent
  copy_tree "$tree"
  add_changelog_entry "$tree" "$base_version~deb${n}u1" "$suite"
  local opts=(-b -uc -us)
  [ "$arch" = "$native" ] || opts+=(-a "$arch" -Pnocheck)
  log "building $suite $arch"
  in_root "$root" --chdir="/build/$arch/veqagent" dpkg-buildpackage "${opts[@]}" \
    >"$work/$suite-$arch.log" 2>&1 || build_failed "$work/$suite-$arch.log" "the $suite $arch build"
  dest=$out/$suite/$arch
  rm -rf "$dest" && mkdir -p "$dest"
  cp "$root/build/$arch"/*.deb "$root/build/$arch"/*.ddeb "$dest/" 2>/dev/null || true
  cp "$work/$suite-$arch.log" "$dest/build.log"
  check_lintian "$root" "$suite" "$arch"
  [ "$arch" != "$native" ] || build_previous "$root" "$suite" "$n"
  rm -rf "$root"
}

# The previous version: the same build packaged again with the version ~debNNu0. The compiled
# tree is kept (its programs do not take their version from the changelog); debhelper's record
# of the finished binary steps is cleared so that every package is made anew.
build_previous() { # <root> <codename> <release number>
  local root=$1 tree=$1/build/$native/veqagent dest=$out/previous/$2/$native
  sed -i "1s/([^)]*)/($base_version~deb${3}u0)/" "$tree/debian/changelog"
  rm -rf "$tree"/debian/.debhelper "$tree"/debian/*.debhelper.log "$tree"/debian/*.substvars \
    "$tree/debian/files" "$tree"/debian/veqagent "$tree"/debian/veqagent-alert \
    "$tree"/debian/tmp "$root/build/$native"/*.deb "$root/build/$native"/*.ddeb
  log "packaging $2 $native as the previous version"
  DEB_BUILD_OPTIONS=nocheck in_root "$root" --chdir="/build/$native/veqagent" \
    dpkg-buildpackage -b -uc -us -nc >"$work/$2-previous.log" 2>&1 ||
    build_failed "$work/$2-previous.log" "packaging the previous version for $2"
  rm -rf "$dest" && mkdir -p "$dest"
  cp "$root/build/$native"/veqagent*.deb "$dest/"
}

# The release's own lintian on its packages; an error fails the build.
check_lintian() { # <root> <codename> <arch>
  local dest=$out/$2/$3
  mkdir -p "$1/check" && rm -f "$1"/check/* && cp "$dest"/*.deb "$1/check/"
  in_root "$1" sh -c 'lintian --color=never --tag-display-limit 0 /check/*.deb' \
    >"$dest/lintian.txt" 2>&1 || true
  if grep -q '^E: ' "$dest/lintian.txt"; then
    cat "$dest/lintian.txt" >&2
    die "lintian found errors in the $2 $3 packages"
  fi
  log "$2 $3: lintian: $(grep -c '^E: ' "$dest/lintian.txt") errors," \
    "$(grep -c '^W: ' "$dest/lintian.txt") warnings"
}

# The signing key: VEQAGENT_REPO_KEY from the caller's keyring, else a throw-away key in a
# keyring of this build only. Prints the key's fingerprint; GNUPGHOME is set for the signing.
signing_key() {
  if [ -n "${VEQAGENT_REPO_KEY:-}" ]; then
    gpg --batch --list-secret-keys --with-colons "$VEQAGENT_REPO_KEY" 2>/dev/null |
      awk -F: '$1 == "fpr" { print $10; exit }' | grep . ||
      die "VEQAGENT_REPO_KEY: no secret key $VEQAGENT_REPO_KEY in ${GNUPGHOME:-~/.gnupg}"
    return
  fi
  GNUPGHOME_TMP=$work/gnupg
  mkdir -m 700 "$GNUPGHOME_TMP"
  export GNUPGHOME=$GNUPGHOME_TMP
  gpg --batch --quiet --passphrase '' --quick-generate-key \
    "VEQAgent throw-away archive key <veqagent@example.org>" ed25519 sign 30d
  gpg --batch --quiet --list-secret-keys --with-colons | awk -F: '$1 == "fpr" { print $10; exit }'
}

# The apt repository: one suite per release (its codename), component main, amd64 and arm64;
# every package of <out> (the previous versions too) in pool/<codename>/main.
make_repo() {
  local repo=$out/repo fpr suite arch
  rm -rf "$repo" && mkdir -p "$repo"
  if [ -z "${VEQAGENT_REPO_KEY:-}" ]; then
    GNUPGHOME_TMP=$work/gnupg
    export GNUPGHOME=$GNUPGHOME_TMP
  fi
  fpr=$(signing_key)
  for suite in "${releases[@]}"; do
    local pool=pool/$suite/main/v/veqagent
    mkdir -p "$repo/$pool"
    find "$out/$suite" "$out/previous/$suite" -name '*.deb' -exec cp {} "$repo/$pool/" \; \
      2>/dev/null || true
    for arch in "${arches[@]}"; do
      local dir=dists/$suite/main/binary-$arch
      mkdir -p "$repo/$dir"
      (cd "$repo" && apt-ftparchive --arch "$arch" packages "pool/$suite" >"$dir/Packages")
      gzip -9nk "$repo/$dir/Packages"
      xz -k "$repo/$dir/Packages"
    done
    (cd "$repo" && apt-ftparchive \
      -o APT::FTPArchive::Release::Origin=VEQAgent -o APT::FTPArchive::Release::Label=VEQAgent \
      -o APT::FTPArchive::Release::Suite="$suite" -o APT::FTPArchive::Release::Codename="$suite" \
      -o APT::FTPArchive::Release::Architectures="${arches[*]}" \
      -o APT::FTPArchive::Release::Components=main \
      release "dists/$suite" >"$work/Release" && mv "$work/Release" "dists/$suite/Release")
    gpg --batch --yes --local-user "$fpr" --digest-algo SHA512 --clearsign \
      -o "$repo/dists/$suite/InRelease" "$repo/dists/$suite/Release"
    gpg --batch --yes --local-user "$fpr" --digest-algo SHA512 --armor --detach-sign \
      -o "$repo/dists/$suite/Release.gpg" "$repo/dists/$suite/Release"
  done
  gpg --batch --export "$fpr" >"$repo/veqagent-archive-keyring.gpg"
  log "wrote the repository $repo, signed by $fpr"
}

if [ "${VEQ_REPO_ONLY:-}" != 1 ]; then
  for r in "${releases[@]}"; do
    build_release "$r"
  done
fi
make_repo
