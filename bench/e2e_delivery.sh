#!/bin/bash
# End-to-end delivery beside Postfix, in one run on one machine: the time
# from the first SMTP connection until all N messages are files in the local
# mailbox (N = 2000 messages of 4 KiB over 20 smtp-source sessions), for
# Postfix delivering to a Maildir, postern as shipped (2 s periodic scan,
# early scans on intake, 4 deliveries at once), postern with a 200 ms scan
# and postern delivering to a Maildir (mailbox_format: maildir). Drives the shared benchmark kit (copied to a scratch directory
# first; it runs everything in a private network namespace on loopback)
# and afterwards checks that postern's queue
# was left empty. Needs root and a machine prepared once with the kit's
# setup.sh (postfix installed, the user benchmail).
#
#   sudo bench/e2e_delivery.sh build/postern
#   sudo ROUNDS=5 bench/e2e_delivery.sh build/postern
#   sudo SERVERS=project,project-maildir bench/e2e_delivery.sh build/postern
set -euo pipefail

BIN=$(realpath "${1:-build/postern}")
KIT=${POSTERN_BENCH_KIT:-/work/shared/bench}
ROUNDS=${ROUNDS:-3}
SCENARIO=${SCENARIO:-4k_s20:20:2000:4096}
SERVERS=${SERVERS:-postfix,project,project-200ms,project-maildir}

[ -x "$BIN" ] || { echo "no postern binary at $BIN" >&2; exit 2; }
[ -d "$KIT" ] || { echo "no benchmark kit at $KIT (set POSTERN_BENCH_KIT)" >&2; exit 2; }
[ "$(id -u)" = 0 ] || { echo "run as root (the kit uses a private network namespace)" >&2; exit 2; }
command -v postfix >/dev/null && id benchmail >/dev/null 2>&1 ||
  { echo "prepare the machine once with the kit's setup.sh" >&2; exit 2; }

WORK=$(mktemp -d /tmp/postern-e2e-bench.XXXXXX)
cp -r "$KIT"/. "$WORK"
# The kit may be read-only where it lies; Postfix's own users must reach it.
chmod -R u+w "$WORK"
chmod 755 "$WORK"
echo "kit copied to $WORK"

# A second postern entry, identical but for the scan interval: with early
# scans on intake the two should be alike.
mkdir -p "$WORK/servers/project-200ms"
sed -e 's/^  relay_allowed: false$/  relay_allowed: false\n  qmgr_scan_interval: 200ms/' \
  "$WORK/servers/project/config.yaml.in" >"$WORK/servers/project-200ms/config.yaml.in"
grep -q 'qmgr_scan_interval: 200ms' "$WORK/servers/project-200ms/config.yaml.in" ||
  { echo "could not derive the 200 ms configuration" >&2; exit 1; }
cat >>"$WORK/servers.ini" <<'EOF'

[project-200ms]
# postern with qmgr_scan_interval 200ms (added by postern's bench/e2e_delivery.sh)
port = 10031
requires = test -n "${PROJECT_BIN:-}" && test -x "$PROJECT_BIN"
setup = render "$KIT/servers/project-200ms/config.yaml.in" config.yaml
start = exec "$PROJECT_BIN" -config config.yaml
stop_signal = INT
mailbox = data/mailboxes/bench.test/user
suffix = .eml
EOF

# And one that delivers into Maildirs: the same flushes per message as the
# flat layout, plus a look into new/ and cur/ for an earlier copy.
mkdir -p "$WORK/servers/project-maildir"
sed -e 's/^  relay_allowed: false$/  relay_allowed: false\n  mailbox_format: maildir/' \
  "$WORK/servers/project/config.yaml.in" >"$WORK/servers/project-maildir/config.yaml.in"
grep -q 'mailbox_format: maildir' "$WORK/servers/project-maildir/config.yaml.in" ||
  { echo "could not derive the Maildir configuration" >&2; exit 1; }
cat >>"$WORK/servers.ini" <<'EOF'

[project-maildir]
# postern with mailbox_format maildir (added by postern's bench/e2e_delivery.sh)
port = 10032
requires = test -n "${PROJECT_BIN:-}" && test -x "$PROJECT_BIN"
setup = render "$KIT/servers/project-maildir/config.yaml.in" config.yaml
start = exec "$PROJECT_BIN" -config config.yaml
stop_signal = INT
mailbox = data/mailboxes/bench.test/user/Maildir/new
EOF

cd "$WORK"
PROJECT_BIN="$BIN" ./peers.sh --servers "$SERVERS" --rounds "$ROUNDS" \
  --scenarios "$SCENARIO" --idle 0 --no-fsync

# The kit stops a server once its mailbox is complete; what the queue holds
# then must be nothing (every delivered message is removed from it).
status=0
for name in project project-200ms project-maildir; do
  [ -d "run/$name" ] || continue
  left=$(find "run/$name/queue" -type f 2>/dev/null | wc -l)
  echo "$name: $left file(s) left in the queue after the last round"
  [ "$left" = 0 ] || status=1
done
echo "results: $WORK/results (summary.md per run)"
exit $status
