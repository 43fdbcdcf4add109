#!/usr/bin/env bash
# Installs every system package the build, the tests and the benchmarks need
# (the Debian package too: cpack's DEB generator runs dpkg-shlibdeps of
# dpkg-dev and file; the install test reads the programs with binutils' readelf
# and checks the package with lintian),
# and the Markdown linter of scripts/check-format.sh (from npm).
# Idempotent: does nothing when all are present; runs apt-get update only when
# something is missing.
set -euo pipefail

packages=(
  build-essential g++ libtsan2 cmake ninja-build pkg-config
  libssl-dev openssl
  libgtest-dev libgmock-dev googletest
  libbenchmark-dev
  libengine-gost-openssl
  libgcrypt20-dev
  clang-format clang-tidy-22 clang libclang-rt-14-dev lld
  libsqlite3-dev sqlite3
  qt6-base-dev qt6-translations-l10n libxcb1-dev
  fonts-liberation fonts-dejavu-core poppler-utils cups-client
  libglib2.0-dev libglib2.0-bin desktop-file-utils shared-mime-info
  qt6-base-dev-tools dbus-daemon dbus-bin python3-dbus
  libarchive-dev tar
  valgrind
  libldap-dev slapd ldap-utils
  pcscd vsmartcard-vpcd libpcsclite-dev pcsc-tools
  xvfb xauth xdotool x11-utils x11-apps wmsystemtray openbox xfonts-base netpbm
  dpkg-dev file binutils lintian
)
# markdownlint-cli2, pinned: 0.20.0 is the newest release that runs on the
# Node.js 20 of Debian (later ones want 22). npm comes with Debian's nodejs
# package set, or with a Node.js that brings its own.
markdownlint_version=0.20.0
if ! command -v npm >/dev/null; then
  packages+=(nodejs npm)
fi
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

install_markdownlint() {
  local have
  have=$(markdownlint-cli2 --help 2>/dev/null | head -n 1 | awk '{ print $2 }' || true)
  if [ "$have" != "v$markdownlint_version" ]; then
    echo "Installing: markdownlint-cli2@$markdownlint_version (npm)"
    $SUDO npm install -g --no-audit --no-fund --loglevel=error "markdownlint-cli2@$markdownlint_version"
  fi
}

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  install_markdownlint
  exit 0
fi

echo "Installing: ${missing[*]}"
# The slapd and pcscd packages would start system-wide servers; the tests run
# their own (a private port; pcscd only for the e2e run), so service starts
# are refused while installing.
policy=/usr/sbin/policy-rc.d
if [ ! -e "$policy" ]; then
  printf '#!/bin/sh\nexit 101\n' | $SUDO tee "$policy" >/dev/null
  $SUDO chmod 755 "$policy"
  trap '$SUDO rm -f "$policy"' EXIT
fi
$SUDO apt-get update -q
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
install_markdownlint
