#!/bin/sh
# Installs the Debian packages postern builds and tests with. Idempotent and
# quiet when everything is present; needs root (or sudo) only when something
# is missing.
set -eu

# What the server alone needs to build (make run asks for these only).
SERVER_PKGS="g++ cmake ninja-build make pkg-config
libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
libssl-dev libyaml-cpp-dev libc-ares-dev libcrypt-dev libsqlite3-dev libgmime-3.0-dev libkainjow-mustache-dev ccache"
PKGS="$SERVER_PKGS
libgtest-dev libgmock-dev libbenchmark-dev
python3 swaks postfix dnsmasq-base openssl
libnet-ssleay-perl iproute2 util-linux mount curl
pebble chromium dpkg-dev systemd
python3-prometheus-client python3-dkim strace clang-14 libfuzzer-14-dev dovecot-imapd dovecot-lmtpd dovecot-sieve bsd-mailx
rspamd"

if [ "${1:-}" = server ]; then PKGS="$SERVER_PKGS swaks"; fi

missing=""
for p in $PKGS; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing="$missing $p"
  fi
done

SUDO=""
if [ "$(id -u)" != 0 ]; then SUDO="sudo"; fi
if [ -n "$missing" ]; then
  export DEBIAN_FRONTEND=noninteractive
  # Postfix is only wanted for its load and sink tools: "No configuration"
  # keeps it from starting a system mail server on port 25.
  echo "postfix postfix/main_mailer_type select No configuration" | $SUDO debconf-set-selections
  echo "deps: installing$missing" >&2
  $SUDO apt-get update -qq >/dev/null 2>&1 || true
  $SUDO apt-get install -y -qq --no-install-recommends $missing >/dev/null
  # Dovecot is a test peer only (the IMAP scenario runs a private instance):
  # the system service its package may have started is stopped and disabled.
  case " $missing " in
    *" dovecot-imapd "*|*" dovecot-lmtpd "*|*" dovecot-sieve "*)
      if [ -d /run/systemd/system ]; then
        $SUDO systemctl disable --now dovecot.service dovecot.socket >/dev/null 2>&1 || true
      fi ;;
  esac
  # rspamd likewise (the spam filter scenario runs a private one on free
  # ports): a system daemon on 11332-11334 is stopped and kept from starting.
  case " $missing " in
    *" rspamd "*)
      if [ -d /run/systemd/system ]; then
        $SUDO systemctl disable --now rspamd.service >/dev/null 2>&1 || true
      elif [ -x /etc/init.d/rspamd ]; then
        $SUDO /etc/init.d/rspamd stop >/dev/null 2>&1 || true
        $SUDO update-rc.d rspamd disable >/dev/null 2>&1 || true
      fi ;;
  esac
fi

if [ "${1:-}" = server ]; then exit 0; fi

# The console's browser tests drive Debian's chromium through playwright-core
# from the npm registry, pinned by the lock file; no browser is downloaded.
# A machine without any Node gets Debian's (one that has Node keeps its own).
if ! command -v npm >/dev/null 2>&1 && ! command -v node >/dev/null 2>&1; then
  echo "deps: installing nodejs npm" >&2
  $SUDO apt-get install -y -qq --no-install-recommends nodejs npm >/dev/null || true
fi
browser="$(dirname "$0")/../tests/e2e/browser"
# Again whenever the lock file has changed since the last install.
if command -v npm >/dev/null 2>&1 && { [ ! -f "$browser/node_modules/.package-lock.json" ] ||
    [ "$browser/package-lock.json" -nt "$browser/node_modules/.package-lock.json" ]; }; then
  echo "deps: npm ci in tests/e2e/browser" >&2
  (cd "$browser" && npm ci --no-audit --no-fund --silent >/dev/null)
fi
