#!/usr/bin/env bash
# Installs the Debian packages that building, demonstrating and testing the agent need.
# Usage: install-deps.sh [group...]   groups: build (the agent, its tools and plugin, no tests),
# demo (the test appliance and the demo's fast clock), all (everything below; the default).
# Idempotent: when everything is present it prints nothing and changes nothing.
set -euo pipefail

# The agent, VEQTools, runybot and the diagnostics plugin (cmake -DAGENT_TESTS=OFF
# -DAGENT_USERALERT=OFF builds with only these).
BUILD_PACKAGES=(
  cmake g++ gcc make pkg-config ccache
  libcurl4-openssl-dev libssl-dev libxml2-dev libevent-dev zlib1g-dev libzip-dev uuid-dev
  libcrypt-dev
)
# The test appliance (Python's standard library, certificates made with openssl) and the clock
# that runs the scripts demo ten times as fast.
DEMO_PACKAGES=(python3 openssl faketime libfaketime)

# Everything else the whole suite needs, on top of the two groups above.
PACKAGES=(
  # unit tests and fuzz targets, and the format check
  clang clang-format libclang-rt-14-dev libgtest-dev libgmock-dev
  # test tools and peers
  python3 python3-pytest openssl curl zip unzip gzip coreutils iproute2 procps psmisc
  nginx python3-pyftpdlib samba smbclient tinyproxy
  # user alerts: crypt(3) for password checks, the GTK alert, and a display, session bus and
  # accessibility tree for its tests
  libcrypt-dev libgtk-3-dev xvfb xdotool imagemagick dbus at-spi2-core gir1.2-atspi-2.0
  python3-gi
  # the scheduler's daemon tests run the agent under a fast, fixed clock
  faketime libfaketime
  # packaging: checking the packages, their units and their manual page here; they are built
  # in roots of each release (mmdebstrap), arm64 through multiarch cross compilers there, and
  # published in an apt repository signed with gpg
  dpkg-dev lintian systemd man-db groff-base binutils init-system-helpers apt-utils xz-utils
  # system tests: booted Debian roots in containers, arm64 ones under user-mode emulation
  mmdebstrap gpg systemd-container passwd qemu-user-static binfmt-support arch-test
)

wanted=()
for group in "${@:-all}"; do
  case $group in
    build) wanted+=("${BUILD_PACKAGES[@]}") ;;
    demo) wanted+=("${DEMO_PACKAGES[@]}") ;;
    all) wanted+=("${BUILD_PACKAGES[@]}" "${DEMO_PACKAGES[@]}" "${PACKAGES[@]}") ;;
    *)
      echo "install-deps: unknown group '$group' (build, demo, all)" >&2
      exit 2
      ;;
  esac
done

missing=()
for p in "${wanted[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "install-deps: missing packages: ${missing[*]} (run as root)" >&2
  exit 1
fi
echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq >/dev/null
apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
