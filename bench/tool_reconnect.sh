#!/bin/sh
# Reconnect loop: logfetch against a loopback address where nothing listens. Prints the
# attempts per second over SECONDS (default 5), and the resident memory at the start and
# after ATTEMPTS (default 100000) attempts (target: growth under 1 MiB).
#   bench/tool_reconnect.sh [BUILD_DIR]      (default: build, configured as Release if missing)
# Environment: SECONDS_RUN, ATTEMPTS, ADDR (default 127.0.0.251; nothing may listen on port 1555).
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
seconds=${SECONDS_RUN:-5}
attempts=${ATTEMPTS:-100000}
addr=${ADDR:-127.0.0.251}

[ -f "$build/build.ninja" ] || cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j 8 --target logfetch >/dev/null
bin=$build/bin

tmp=$(mktemp -d "${TMPDIR:-/tmp}/tool-bench.XXXXXX")
fetch=
cleanup() {
  if [ -n "$fetch" ]; then kill "$fetch" 2>/dev/null || true; wait "$fetch" 2>/dev/null || true; fi
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

banner="========== Korvana Cloud service doesn't work on device =========="
count() { grep -c -F -x "$banner" "$1" || true; }
rss_kib() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"; }

# Attempts per second. SIGTERM flushes the tool's output, so every attempt is counted.
start=$(date +%s.%N)
"$bin/logfetch" "$addr" 0 >"$tmp/rate" &
fetch=$!
sleep "$seconds"
kill -TERM "$fetch"
wait "$fetch" || true
end=$(date +%s.%N)
fetch=
n=$(count "$tmp/rate")
others=$(grep -c -v -F -x "$banner" "$tmp/rate" || true)
awk -v n="$n" -v s="$start" -v e="$end" \
  'BEGIN { printf "attempts: %d in %.2f s = %.0f per second\n", n, e - s, n / (e - s) }'
[ "$others" -eq 0 ] || echo "warning: $others lines that are not the refused banner" >&2

# Resident memory at the start and after the given number of attempts (bounded wait).
"$bin/logfetch" "$addr" 0 >"$tmp/mem" &
fetch=$!
i=0
while [ ! -s "$tmp/mem" ] && [ $i -lt 200 ]; do sleep 0.01; i=$((i + 1)); done
first=$(rss_kib "$fetch")
i=0
while [ "$(wc -l <"$tmp/mem")" -lt "$attempts" ]; do
  i=$((i + 1))
  if [ $i -gt 1200 ]; then echo "fewer than $attempts attempts in 240 s" >&2; exit 1; fi
  sleep 0.2
done
last=$(rss_kib "$fetch")
done_attempts=$(wc -l <"$tmp/mem")
kill -TERM "$fetch"
wait "$fetch" || true
fetch=
echo "resident memory: ${first} KiB at the start, ${last} KiB after ${done_attempts} attempts," \
  "growth $((last - first)) KiB (target < 1024 KiB)"
