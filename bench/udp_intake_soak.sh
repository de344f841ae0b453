#!/usr/bin/env bash
# The intake's long runs, for the figures of a closing note (not run by CI): BM_IntakeToPack at
# each datagram size, then senders paced at 80% of that rate for 10 s per size (nothing may be
# lost), then 65,507-byte datagrams flat out for 30 s in channel and queue mode (peak resident
# memory against its bound). Uses build-release (scripts/run builds it).
set -euo pipefail
cd "$(dirname "$0")/.."
bench=build-release/bench/noctil_bench
rates=$("$bench" --benchmark_filter='BM_IntakeToPack' --benchmark_format=csv 2>/dev/null |
  awk -F, '/^"BM_IntakeToPack\// { split($1, n, "/"); print n[2] "=" int($7 * 0.8) }')
for r in $rates; do
  export "NOCTIL_INTAKE_PACE_${r%%=*}=${r#*=}"
  echo "paced ${r%%=*} B at ${r#*=} datagrams/s"
done
NOCTIL_INTAKE_PACE_SECONDS=${NOCTIL_INTAKE_PACE_SECONDS:-10} \
  "$bench" --benchmark_filter='BM_IntakePacedNoLoss'
NOCTIL_INTAKE_FLOOD_SECONDS=${NOCTIL_INTAKE_FLOOD_SECONDS:-30} \
  "$bench" --benchmark_filter='BM_IntakeFloodRss'
