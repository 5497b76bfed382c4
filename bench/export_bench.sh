#!/bin/sh
# `tav export` of large data_out documents beside libxml2's own streaming parse of them.
#
#   bench/export_bench.sh [DIR]     DIR: scratch directory (default /tmp/tak-export-bench)
#   TAK_BUILD_DIR=DIR               build directory holding bin/tav (default build)
#   BENCH_ROWS="..."                row counts (default "100000 1000000")
#
# For each row count it writes a data_out document in the result writer's layout (the DTD
# of share/dtd as internal subset; columns LONG, STRING, DOUBLE, DATE, STRING), then times
# `xmllint --stream --noout` (the parse alone), `tav export --format csv` and
# `tav export --format sqlite` under /usr/bin/time -v and reports wall time, the ratio to
# the parse and the peak resident set size. Goals: csv <= 1.5x, sqlite <= 3x the parse;
# peak memory independent of the row count.
set -eu
cd "$(dirname "$0")/.."
build=${TAK_BUILD_DIR:-build}
dir=${1:-/tmp/tak-export-bench}
rows_list=${BENCH_ROWS:-"100000 1000000"}
tav="$build/bin/tav"
[ -x "$tav" ] || { echo "no $tav; build the target tav first" >&2; exit 1; }
mkdir -p "$dir"

measure() {  # label command...: prints "label seconds peak_kb"
  label=$1; shift
  /usr/bin/time -v -o "$dir/time.txt" "$@" > /dev/null
  wall=$(sed -n 's/.*Elapsed (wall clock) time (h:mm:ss or m:ss): //p' "$dir/time.txt")
  rss=$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$dir/time.txt")
  secs=$(echo "$wall" | awk -F: '{ if (NF == 3) print $1*3600 + $2*60 + $3; else print $1*60 + $2 }')
  echo "$label $secs $rss"
}

for rows in $rows_list; do
  doc="$dir/bench_${rows}_out.xml"
  python3 - "$doc" "$rows" share/dtd/data_out.dtd <<'PY'
import sys
path, rows, dtd = sys.argv[1], int(sys.argv[2]), sys.argv[3]
cols = [("id", "LONG(n)"), ("name", "STRING(y,40)"), ("amount", "DOUBLE(y,2)"),
        ("day", "DATE(y)"), ("note", "STRING(y,200)")]
with open(path, "w", encoding="utf-8", newline="\n") as f:
    f.write('<?xml version="1.0"?>\n<!DOCTYPE output [\n' + open(dtd).read() + ']>\n')
    f.write('<output o_q_nr="9001" o_version="1">\n<o_encoding>\n'
            '<o_enc_value o_enc_name="KW_ENCODING"><![CDATA[UTF-8]]></o_enc_value>\n</o_encoding>\n')
    f.write('<o_columns o_col_total="%d">\n' % len(cols))
    for i, (n, fmt) in enumerate(cols, 1):
        f.write('<o_column o_col_nr="%d">\n<o_col_name><![CDATA[%s]]></o_col_name>\n'
                '<o_col_format>%s</o_col_format>\n<o_col_desc><![CDATA[]]></o_col_desc>\n</o_column>\n' % (i, n, fmt))
    f.write('</o_columns>\n<o_records>\n')
    for r in range(rows):
        vals = (str(r), "name %d, \"x\"" % r, "%d.%02d" % (r % 10000, r % 100),
                "2024-%02d-%02d" % (r % 12 + 1, r % 28 + 1), "" if r % 3 else "note \u00e4 %d" % r)
        f.write("<o_r>\n" + "".join("<o_f><![CDATA[%s]]></o_f>\n" % v for v in vals) + "</o_r>\n")
    f.write('</o_records>\n</output>\n')
PY
  size=$(du -m "$doc" | cut -f1)
  rm -rf "$dir/csv" "$dir/out.db"
  set -- $(measure parse xmllint --stream --noout "$doc"); parse=$2; parse_rss=$3
  set -- $(measure csv "$tav" export --format csv --out "$dir/csv" "$doc"); csv=$2; csv_rss=$3
  set -- $(measure sqlite "$tav" export --format sqlite --out "$dir/out.db" "$doc"); sq=$2; sq_rss=$3
  echo "rows=$rows document=${size}MB"
  echo "  xmllint --stream : ${parse}s  peak ${parse_rss}kB"
  echo "  export csv       : ${csv}s  ($(awk "BEGIN{printf \"%.2f\", $csv/$parse}")x)  peak ${csv_rss}kB"
  echo "  export sqlite    : ${sq}s  ($(awk "BEGIN{printf \"%.2f\", $sq/$parse}")x)  peak ${sq_rss}kB"
  rm -f "$doc"
done
