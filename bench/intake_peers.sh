#!/bin/bash
# Acceptance and CPU per message of two postern builds beside Postfix, in
# one run on one machine: by default 500 messages of 100 KiB over 20
# smtp-source sessions, the load where streaming DATA into the queue file
# (instead of holding the message) shows. Drives the shared benchmark kit
# (copied to a scratch directory first; it runs every server in a private
# network namespace on loopback, fresh for each round, with
# deliver_at_once: true in postern's configuration) and adds the second
# build as "project-base". Needs root and a machine prepared once with the
# kit's setup.sh (postfix installed, the user benchmail).
#
#   sudo bench/intake_peers.sh /tmp/postern-before build/postern
#   sudo ROUNDS=5 bench/intake_peers.sh /tmp/postern-before build/postern
#   sudo SCENARIOS=4k_s20:20:2000:4096:1,100k_s20:20:500:102400:1 bench/intake_peers.sh ...
set -euo pipefail

BASE=$(realpath "${1:?usage: intake_peers.sh BASE_BIN NEW_BIN}")
NEW=$(realpath "${2:?usage: intake_peers.sh BASE_BIN NEW_BIN}")
KIT=${POSTERN_BENCH_KIT:-/work/shared/bench}
ROUNDS=${ROUNDS:-3}
SCENARIOS=${SCENARIOS:-100k_s20:20:500:102400:1}

for bin in "$BASE" "$NEW"; do
  [ -x "$bin" ] || { echo "no postern binary at $bin" >&2; exit 2; }
done
[ -d "$KIT" ] || { echo "no benchmark kit at $KIT (set POSTERN_BENCH_KIT)" >&2; exit 2; }
[ "$(id -u)" = 0 ] || { echo "run as root (the kit uses a private network namespace)" >&2; exit 2; }
command -v postfix >/dev/null && id benchmail >/dev/null 2>&1 ||
  { echo "prepare the machine once with the kit's setup.sh" >&2; exit 2; }

WORK=$(mktemp -d /tmp/postern-intake-bench.XXXXXX)
cp -r "$KIT"/. "$WORK"
# The kit may be read-only where it lies; Postfix's own users must reach it.
chmod -R u+w "$WORK"
chmod 755 "$WORK"
echo "kit copied to $WORK"

mkdir -p "$WORK/servers/project-base"
cp "$WORK/servers/project/config.yaml.in" "$WORK/servers/project-base/config.yaml.in"
grep -q 'deliver_at_once: true' "$WORK/servers/project-base/config.yaml.in" ||
  { echo "the kit's postern configuration lacks deliver_at_once: true" >&2; exit 1; }
cat >>"$WORK/servers.ini" <<INI

[project-base]
# the build to compare with (added by postern's bench/intake_peers.sh)
port = 10031
requires = test -x "$BASE"
setup = render "\$KIT/servers/project-base/config.yaml.in" config.yaml
start = exec "$BASE" -config config.yaml
stop_signal = INT
mailbox = data/mailboxes/bench.test/user
suffix = .eml
INI

cd "$WORK"
PROJECT_BIN="$NEW" ./peers.sh --servers postfix,project-base,project --rounds "$ROUNDS" \
  --scenarios "$SCENARIOS" --idle 0 --no-fsync
echo "results: $WORK/results (summary.md per run)"
