#!/bin/sh
# Streaming throughput: the device simulator floods BYTES (default 1 GiB) to one client at a
# time; logfetch, socat and the minimal C client copy the stream into a pipe read by
# `cat > /dev/null` and into /dev/null. Prints MiB/s (median and best of RUNS) and the ratios
# of the medians.
#   bench/tool_throughput.sh [BUILD_DIR]      (default: build, configured as Release if missing)
# Environment: BYTES, RUNS (default 5), ADDR (default 127.0.0.250; port 1555 must be free).
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
bytes=${BYTES:-1073741824}
runs=${RUNS:-5}
addr=${ADDR:-127.0.0.250}

[ -f "$build/build.ninja" ] || cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j 8 --target logfetch devsim min_client >/dev/null
command -v socat >/dev/null || { echo "socat is missing (scripts/setup installs it)" >&2; exit 1; }
bin=$build/bin

tmp=$(mktemp -d "${TMPDIR:-/tmp}/tool-bench.XXXXXX")
sim= client= reader=
cleanup() {
  for p in $client $reader $sim; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

now() { date +%s.%N; }

# One transfer; prints MiB/s. $1: logfetch | socat | min_client; $2: pipe | null
transfer() {
  rm -f "$tmp/report" "$tmp/fifo"
  extra=
  [ "$1" = socat ] && extra=--no-request
  "$bin/devsim" --address "$addr" --mode flood --bytes "$bytes" --connections 1 \
    --time-limit 300 --report "$tmp/report" $extra 2>"$tmp/devsim.err" &
  sim=$!
  i=0
  while [ ! -e "$tmp/report" ]; do
    i=$((i + 1))
    if [ $i -gt 100 ] || ! kill -0 "$sim" 2>/dev/null; then
      echo "devsim did not start: $(cat "$tmp/devsim.err")" >&2
      exit 1
    fi
    sleep 0.05
  done
  out=/dev/null
  if [ "$2" = pipe ]; then
    mkfifo "$tmp/fifo"
    cat "$tmp/fifo" >/dev/null &
    reader=$!
    out=$tmp/fifo
  fi
  start=$(now)
  case $1 in
    logfetch) "$bin/logfetch" "$addr" 0 >"$out" & ;;
    socat) socat -u -b4096 "TCP:$addr:1555" - >"$out" & ;;
    min_client) "$bin/min_client" "$addr" 1555 >"$out" & ;;
  esac
  client=$!
  # The simulator exits once the client has read the whole stream and closed its side.
  wait "$sim" || true
  end=$(now)
  sim=
  kill "$client" 2>/dev/null || true
  wait "$client" 2>/dev/null || true
  client=
  if [ -n "$reader" ]; then wait "$reader" 2>/dev/null || true; reader=; fi
  sent=$(awk '$1 == "done" { print $3 }' "$tmp/report")
  if [ "$sent" != "$bytes" ]; then
    echo "$1: the stream did not end cleanly (sent: ${sent:-?})" >&2
    exit 1
  fi
  awk -v b="$bytes" -v s="$start" -v e="$end" 'BEGIN { printf "%.0f", b / 1048576 / (e - s) }'
}

# Rounds take the clients in turn, so that a change in the machine's load hits all alike.
for c in logfetch socat min_client; do eval "pipe_$c= null_$c="; done
round=0
while [ $round -lt "$runs" ]; do
  for sink in pipe null; do
    for c in logfetch socat min_client; do
      v=$(transfer "$c" "$sink")
      eval "${sink}_$c=\"\$${sink}_$c $v\""
    done
  done
  round=$((round + 1))
done

median() { printf '%s\n' $1 | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
maximum() { printf '%s\n' $1 | sort -n | tail -n 1; }

echo "Throughput of a $((bytes / 1048576)) MiB stream on loopback, $runs runs each, MiB/s"
printf '%-12s %18s %18s\n' client "pipe to cat" /dev/null
printf '%-12s %18s %18s\n' "" "median (best)" "median (best)"
for c in logfetch socat min_client; do
  eval "p=\$pipe_$c d=\$null_$c"
  eval "mpipe_$c=$(median "$p") mnull_$c=$(median "$d")"
  printf '%-12s %18s %18s\n' "$c" "$(median "$p") ($(maximum "$p"))" "$(median "$d") ($(maximum "$d"))"
done
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
echo "ratios of the medians:"
printf '%-22s %8s %18s   (target >= 2.0)\n' "logfetch / socat" \
  "$(ratio "$mpipe_logfetch" "$mpipe_socat")" "$(ratio "$mnull_logfetch" "$mnull_socat")"
printf '%-22s %8s %18s   (target >= 0.9)\n' "logfetch / min_client" \
  "$(ratio "$mpipe_logfetch" "$mpipe_min_client")" "$(ratio "$mnull_logfetch" "$mnull_min_client")"
