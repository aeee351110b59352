#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the benchmarks need, then builds.
# Idempotent: packages already present are not asked for again, so a warm machine
# skips apt-get entirely.
#
#   scripts/setup.sh [--no-build] [--asan]
#
# FERRYMAIL_BUILD_DIR overrides the build folder (default: build, or build-asan with --asan).
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build=1
asan=0
for arg in "$@"; do
  case "$arg" in
    --no-build) build=0 ;;
    --asan) asan=1 ;;
    *) echo "setup.sh: unknown option $arg" >&2; exit 2 ;;
  esac
done

packages=(
  # build
  g++ clang ccache cmake ninja-build pkg-config
  libssl-dev libc-ares-dev libpcre2-dev unixodbc-dev libzip-dev
  libgtest-dev libgmock-dev libbenchmark-dev libclang-rt-14-dev
  # database drivers and servers the tests speak to
  unixodbc libsqliteodbc odbc-postgresql postgresql sqlite3
  # test clients, peers and reference checkers
  python3 python3-pytest python3-aiosmtpd python3-dkim python3-dnspython python3-spf
  swaks libnet-ssleay-perl libio-socket-ssl-perl libauthen-sasl-perl libdigest-hmac-perl fetchmail
  nodejs
  openssl iproute2 unbound dnsutils procps tzdata zip macutils
  # benchmark tools
  strace
  # benchmark rivals
  postfix dovecot-imapd dovecot-pop3d dovecot-lmtpd
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# Some nodejs builds (NodeSource's among them) bring npm along and conflict with Debian's
# separate npm package, so that one is asked for only when no npm is found at all.
command -v npm >/dev/null || missing+=(npm)

if [ "${#missing[@]}" -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    sudo="sudo"
  else
    sudo=""
  fi
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  # Postfix asks how to configure itself; it is only a benchmark peer run from a private config.
  echo "postfix postfix/main_mailer_type select No configuration" | $sudo debconf-set-selections
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# The event hooks and the archive reach their databases through the drivers "SQLite3" and
# "PostgreSQL Unicode"; the packages register them, but a system whose odbcinst.ini was
# reset lacks them.
register_odbc() {  # register_odbc NAME TEMPLATE
  odbcinst -q -d -n "$1" >/dev/null 2>&1 && return 0
  [ -f "$2" ] || return 0
  if [ "$(id -u)" -ne 0 ]; then sudo odbcinst -i -d -f "$2" >/dev/null; else odbcinst -i -d -f "$2" >/dev/null; fi
}
register_odbc SQLite3 /usr/share/sqliteodbc/unixodbc.ini
register_odbc "PostgreSQL Unicode" /usr/share/psqlodbc/odbcinst.ini.template

[ "$build" -eq 1 ] || exit 0

# A fresh clone in another folder reuses the compiler cache: paths below the tree are
# hashed relative to it.
export CCACHE_BASEDIR="$here" CCACHE_NOHASHDIR=1

if [ "$asan" -eq 1 ]; then
  dir="${FERRYMAIL_BUILD_DIR:-$here/build-asan}"
  extra=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DFERRYMAIL_SANITIZE=ON)
else
  dir="${FERRYMAIL_BUILD_DIR:-$here/build}"
  extra=(-DCMAKE_BUILD_TYPE=Release)
fi
if [ ! -f "$dir/build.ninja" ]; then
  cmake -S "$here" -B "$dir" -G Ninja "${extra[@]}" >/dev/null
fi
cmake --build "$dir" -- -j"$(nproc)"
