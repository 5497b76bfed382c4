#!/bin/bash
# Wall time of collect.yml (the sample group on every host) on the namespace fleet of
# tests/fleet/fleet_test.sh beside a playbook doing only the same SSH round trips (a command
# and a fetch of a file of Output.tar's size per host), for 2, 4 and 8 hosts, as a ratio.
# Each measurement builds and tears down its own fleet (root, a machine without the package).
#   bench/fleet_bench.sh [HOSTS...]      (default: 2 4 8)
set -eu
src=$(cd "$(dirname "$0")/.." && pwd)
bin=${TAK_BIN_DIR:-$src/build/bin}
version=$(sed -n 's/^project([^ ]* VERSION \([0-9.]*\).*/\1/p' "$src/CMakeLists.txt")
out=$(mktemp /tmp/tak-fleet-bench.XXXXXX)
trap 'rm -f "$out"' EXIT
for hosts in ${*:-2 4 8}; do
    TAK_FLEET_HOSTS=$hosts TAK_FLEET_BENCH_OUT=$out "$src/tests/fleet/fleet_test.sh" "$src" "$bin" "$version" > /dev/null
done
printf '%-6s %-10s %-14s %-11s %s\n' hosts tar_bytes round_trips_s collect_s ratio
while read -r hosts size rt collect; do
    printf '%-6s %-10s %-14.2f %-11.2f %.2f\n' "$hosts" "$size" "$rt" "$collect" "$(echo "$collect / $rt" | bc -l)"
done < "$out"
