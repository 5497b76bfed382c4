#!/bin/sh
# Question round trips of the Informix component server, measured through `tav ask` on a
# sandbox, beside the sqlite3 shell reading the same table.
#
#   bench/tak_question_bench.sh [DIR]
#
#   DIR                 where the sandbox, the trees and the results go (default
#                       /tmp/tak-question-bench; created afresh, an earlier run's directory is
#                       replaced)
#   TAK_BUILD_DIR=DIR   build directory (default build-bench; configured as Release)
#   BENCH_ROWS="..."    row counts of the large question (default "200000 1000000"; the last
#                       one is the table compared with the sqlite3 shell)
#   BENCH_REPEAT=N      times the small question is asked in one `tav ask` (default 200)
#   BENCH_SMALL_RUNS=N  such `tav ask` runs of the small question (default 3; on a shared
#                       machine their medians differ, each is shown)
#
# What it does:
#   1. builds tav, TAK_INFORMIX and the stand-in utilities in Release;
#   2. creates a sandbox whose server holds one database per row count
#      (bench_<rows>, locale en_us.utf8, so the server converts nothing), and one more of the
#      last row count in locale en_us.819 (bench819_<rows>: its documents are converted from
#      ISO 8859-1 to UTF-8), each with the table `big`
#      (six columns: INTEGER, VARCHAR(40), DECIMAL(10,2), DATE, CHAR(10), nullable
#      VARCHAR(200); the rows are those of bench/esql_fetch_bench.cpp), a top/work tree, one
#      profile per database and the group `qbench` (bench/tak_question_group: the version, and
#      `select * from big`);
#   3. asks the small question BENCH_REPEAT times on one connection (`tav ask --repeat`),
#      BENCH_SMALL_RUNS times over, and reports the minimum and median round trip of each
#      run (TAV_EXEC + TAV_RESULTS, steady clock on the manager's side: no process start-up,
#      no connection set-up);
#   4. asks the large question once per database under /usr/bin/time and reports the wall
#      time and two peak RSS figures: /usr/bin/time's maximum resident set size of `tav ask`
#      (the largest of tav and the children it waited for), and the component server's own,
#      which tav ask prints from the rusage wait4 gives it when the server ends. The wall time
#      is the whole `tav ask` run: server start, connection, the question (fetch, data file,
#      XML result document), stop. The round trip of the question alone is printed too;
#   5. times `sqlite3 -csv <db> "select * from big" > /dev/null` the same way on each
#      database, in the same run, and once more writing its CSV into a file beside the result
#      documents (the server must write its rows somewhere; /dev/null writes nothing).
# Goals: small question under 5 ms; large question no slower than sqlite3 -csv; peak memory
# the same for every row count.
set -eu
cd "$(dirname "$0")/.."
root=$(pwd)

build=${TAK_BUILD_DIR:-build-bench}
rows_list=${BENCH_ROWS:-"200000 1000000"}
repeat=${BENCH_REPEAT:-200}
small_runs=${BENCH_SMALL_RUNS:-3}

for tool in sqlite3 /usr/bin/time; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "tak_question_bench: $tool is needed (apt-get install sqlite3 time)" >&2
    exit 2
  fi
done

step() { printf '\n==== %s\n' "$*"; }

step "Build ($build, Release)"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j 2 --target tav TAK_INFORMIX mksandbox onstat dbaccess finderr >/dev/null
bin=$(cd "$build" && pwd)/bin

dir=${1:-/tmp/tak-question-bench}
case "$dir" in
  /*) ;;
  *) dir="$root/$dir" ;;
esac
marker="$dir/.tak-question-bench"
if [ -d "$dir" ] && [ -n "$(ls -A "$dir")" ]; then
  if [ ! -f "$marker" ]; then
    echo "$dir exists and is not a directory of an earlier run; give an empty or new directory" >&2
    exit 2
  fi
  rm -rf "$dir"
fi
mkdir -p "$dir"
touch "$marker"
sandbox="$dir/informix"
top="$dir/top"
work="$dir/work"

last=""
for rows in $rows_list; do last=$rows; done
# Every database of the run: one per row count in UTF-8, the last row count again in 8859-1.
databases=""
for rows in $rows_list; do databases="$databases bench_$rows"; done
databases="$databases bench819_$last"
rowsOf() { echo "${1##*_}"; }

step "Sandbox with the databases:$databases"
# The databases and their empty table are created by the sandbox's dbaccess (catalog rows
# included); the rows go in afterwards straight into the server's data file, in one
# transaction, which takes seconds instead of minutes.
script="$dir/create.sql"
for rows in $rows_list; do
  sed "s/@DB@/bench_$rows/" bench/tak_question_create.sql
done > "$script"
sed "s/@DB@/bench819_$last/" bench/tak_question_create.sql > "$dir/create819.sql"
"$bin/mksandbox" --db-locale en_us.utf8 --script "$script" --db-locale en_us.819 \
  --script "$dir/create819.sql" "$sandbox" > "$dir/sandbox.txt"
setting() { sed -n "s/^$1=//p" "$dir/sandbox.txt"; }
INFORMIXDIR=$(setting INFORMIXDIR)
INFORMIXDIR_ICONNECT=$(setting INFORMIXDIR_ICONNECT)
INFORMIXSERVER=$(setting INFORMIXSERVER)
INFORMIXSQLHOSTS=$(setting INFORMIXSQLHOSTS)
ONCONFIG=$(setting ONCONFIG)
datadir=$(setting SANDBOX_DATADIR)
for db in $databases; do
  rows=$(rowsOf "$db")
  start=$(date +%s%N)
  sed "s/@ROWS@/$rows/" bench/tak_question_fill.sql | sqlite3 "$datadir/$db.db"
  got=$(sqlite3 "$datadir/$db.db" "select count(*) from big")
  if [ "$got" != "$rows" ]; then
    echo "tak_question_bench: $db holds $got rows, not $rows" >&2
    exit 1
  fi
  printf '%s: %s rows, %s bytes, filled in %.1f s\n' "$db" "$got" \
    "$(stat -c %s "$datadir/$db.db")" "$(awk "BEGIN { print ($(date +%s%N) - $start) / 1e9 }")"
done

tav() { "$bin/tav" "$@" --top "$top" --work "$work"; }

step "Trees, profiles and the group qbench"
tav setup >/dev/null
for db in $databases; do
  tav profile create "$db" --template informix --type informix \
    "INFORMIXDIR=$INFORMIXDIR" "INFORMIXDIR_ICONNECT=$INFORMIXDIR_ICONNECT" \
    "INFORMIXSERVER=$INFORMIXSERVER" "INFORMIXSQLHOSTS=$INFORMIXSQLHOSTS" \
    "ONCONFIG=$ONCONFIG" "DATABASE=$db" "PATH=$INFORMIXDIR/bin" >/dev/null
done
tav group install bench/tak_question_group --name qbench >/dev/null
tav questions --template informix | grep -i qbench || true

# The rows just written (and the earlier documents) go to the disk before anything is timed,
# so their write-back does not fall into a measurement.
sync

# ---- The small question ----
# Asked on the UTF-8 and the 8859-1 database of the last row count.
summary=""
for db in "bench_$last" "bench819_$last"; do
  step "Small question: qbench/version.xml asked $repeat times on one connection to $db, $small_runs runs"
  run=1
  while [ "$run" -le "$small_runs" ]; do
    /usr/bin/time -f "%e s %M KB" -o "$dir/small_${db}_$run.time" \
      "$bin/tav" ask --top "$top" --work "$work" --profile "$db" --output "small_${db}_$run" \
      --repeat "$repeat" qbench/version.xml > "$dir/small_${db}_$run.txt" 2>&1 || {
      cat "$dir/small_${db}_$run.txt" >&2
      exit 1
    }
    answered=$(grep -c 'status:   0 (answered)' "$dir/small_${db}_$run.txt" || true)
    line=$(sed -n 's/^round trips of .*: //p' "$dir/small_${db}_$run.txt")
    echo "run $run: $line; answered $answered of $repeat; whole tav ask run (start, questions, stop): $(cat "$dir/small_${db}_$run.time")"
    summary="$summary
  $db run $run: $line"
    run=$((run + 1))
  done
done

# ---- The large question ----
# /usr/bin/time's %M is the peak of the process it ran or of any of the children it waited
# for, whichever is larger: here the component server.
results="$dir/results.txt"
: > "$results"
for db in $databases; do
  rows=$(rowsOf "$db")
  step "Large question: select * from big, $rows rows, database $db"
  out="$dir/large_$db.txt"
  outdir="$work/Output/large_$db"
  sync
  if ! /usr/bin/time -f "%e %M" -o "$dir/large_$db.time" \
    "$bin/tav" ask --top "$top" --work "$work" --profile "$db" --output "large_$db" \
    --time-limit 3600 qbench/big.xml > "$out" 2>&1; then
    cat "$out" >&2
    exit 1
  fi
  grep 'status:\|data_out:' "$out"
  doc=$(sed -n 's/^  data_out: //p' "$out")
  records=$(grep -c '^<o_r>' "$doc" || true)
  docsize=$(stat -c %s "$doc")
  sync
  /usr/bin/time -f "%e %M" -o "$dir/sqlite_$db.time" \
    sqlite3 -csv "$datadir/$db.db" "select * from big" > /dev/null
  /usr/bin/time -f "%e %M" -o "$dir/sqlite_file_$db.time" \
    sqlite3 -csv "$datadir/$db.db" "select * from big" > "$outdir/sqlite3.csv"
  csvsize=$(stat -c %s "$outdir/sqlite3.csv")
  rm -f "$outdir/sqlite3.csv"
  read -r tavWall tavRss < "$dir/large_$db.time"
  read -r sqlWall sqlRss < "$dir/sqlite_$db.time"
  read -r fileWall fileRss < "$dir/sqlite_file_$db.time"
  trip=$(sed -n 's/.*round trip: \([0-9.]*\) ms.*/\1/p' "$out")
  srvRss=$(sed -n 's/^component server: peak RSS \([0-9]*\) KB.*/\1/p' "$out")
  grep '^component server:' "$out"
  echo "tav ask:       wall $tavWall s, peak RSS $tavRss KB, server's own $srvRss KB (question round trip $trip ms; result document $docsize bytes, $records records)"
  echo "sqlite3 -csv:  wall $sqlWall s, peak RSS $sqlRss KB (> /dev/null)"
  echo "sqlite3 -csv:  wall $fileWall s, peak RSS $fileRss KB (> a file, $csvsize bytes)"
  echo "$db $rows $tavWall $tavRss $srvRss $trip $sqlWall $sqlRss $fileWall $docsize" >> "$results"
  # The documents of a run are large; only the last database's are kept.
  [ "$db" = "bench819_$last" ] || rm -rf "$outdir"
done

step "Summary"
echo "small question, $repeat round trips per run:$summary"
# sqlite3 s: > /dev/null; to file s: > a file on the file system of the result documents;
# ratio: tav wall / to file.
printf '%-16s %-9s %10s %11s %11s %13s %10s %11s %10s %6s %14s\n' database rows "tav wall s" "tav RSS KB" \
  "server KB" "round trip" "sqlite3 s" "sqlite3 KB" "to file s" ratio "document bytes"
while read -r db rows tw tr sv tt sw sr fw ds; do
  ratio=$(awk "BEGIN { if ($fw > 0) printf \"%.2f\", $tw / $fw; else print \"-\" }")
  printf '%-16s %-9s %10s %11s %11s %10s ms %10s %11s %10s %6s %14s\n' "$db" "$rows" "$tw" "$tr" "$sv" "$tt" \
    "$sw" "$sr" "$fw" "$ratio" "$ds"
done < "$results"
