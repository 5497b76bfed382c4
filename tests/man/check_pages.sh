#!/bin/sh
# Checks the manual pages of man/ with the real formatter:
#   - every page formats without a single warning (man --warnings, groff -ww);
#   - every page has its NAME section, a .TH line with the release date and version, and
#     SEE ALSO;
#   - tav.1 names every subcommand that `tav help` of the build prints, and every option
#     that help text mentions;
#   - tak-informix-config.5 names every key of the configuration rule table of
#     src/commlib/config.cpp;
#   - tak_listener.8 and TAK_INFORMIX.8 name every option letter of their getopt strings;
#   - exactly the expected pages are there (the package build installs man/*.[1-8]).
# Usage: check_pages.sh SOURCE_DIR BUILD_DIR
# Installs man-db and groff-base with apt-get when they are missing (as root, or through
# sudo); fails when they cannot be had.
set -u

src=${1:?usage: check_pages.sh SOURCE_DIR BUILD_DIR}
build=${2:?usage: check_pages.sh SOURCE_DIR BUILD_DIR}
man_dir=$src/man
tav=$build/bin/tav
expected_pages="tav.1 tak_listener.8 TAK_INFORMIX.8 tak-informix-config.5"
th_date=2026-12-13
th_version="tak-informix 1.0.0"

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# ---- The tools ----
if ! command -v man >/dev/null 2>&1 || ! command -v groff >/dev/null 2>&1; then
  echo "installing man-db and groff-base" >&2
  sudo_cmd=""
  [ "$(id -u)" -ne 0 ] && sudo_cmd="sudo"
  $sudo_cmd apt-get update >&2 &&
    DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y man-db groff-base >&2
fi
for tool in man groff; do
  command -v "$tool" >/dev/null 2>&1 || { echo "FAIL: $tool is not installed" >&2; exit 1; }
done
[ -x "$tav" ] || { echo "FAIL: $tav was not built" >&2; exit 1; }

work=$(mktemp -d) || exit 1
trap 'rm -rf "$work"' EXIT

# ---- The set of pages ----
for page in $expected_pages; do
  [ -f "$man_dir/$page" ] || fail "man/$page is missing"
done
for path in "$man_dir"/*.[1-8]; do
  [ -e "$path" ] || continue
  name=${path##*/}
  case " $expected_pages " in
    *" $name "*) ;;
    *) fail "man/$name is not one of the expected pages ($expected_pages)" ;;
  esac
done

# ---- Each page ----
for page in $expected_pages; do
  path=$man_dir/$page
  [ -f "$path" ] || continue
  text=$work/$page.txt

  # Formatting warnings of man (with the preprocessors it runs) and of groff itself.
  LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$path" >"$text" 2>"$work/man.err"
  rc=$?
  [ "$rc" -eq 0 ] || fail "$page: man exited with $rc"
  if [ -s "$work/man.err" ]; then
    fail "$page: man --warnings reports:"
    cat "$work/man.err" >&2
  fi
  LC_ALL=C.UTF-8 groff -man -ww -z -Tutf8 "$path" 2>"$work/groff.err"
  if [ -s "$work/groff.err" ]; then
    fail "$page: groff -ww reports:"
    cat "$work/groff.err" >&2
  fi
  # Only man(7) macros: no mdoc.
  if grep -Eq '^\.(Dd|Dt|Os|Sh|Nm)([[:space:]]|$)' "$path"; then
    fail "$page: uses mdoc macros"
  fi

  # The header line: name, section, date and version.
  section=${page##*.}
  base=${page%.*}
  upper=$(printf '%s' "$base" | tr '[:lower:]' '[:upper:]')
  if ! grep -Eq "^\.TH \"?$upper\"? $section \"?$th_date\"? \"$th_version\"" "$path"; then
    fail "$page: no line .TH $upper $section $th_date \"$th_version\""
  fi

  for heading in NAME SYNOPSIS DESCRIPTION 'SEE ALSO'; do
    grep -q "^\.SH \"\{0,1\}$heading\"\{0,1\}\$" "$path" || fail "$page: no section $heading"
  done
  # The NAME line reads "name - summary" in the formatted page.
  name_line=$(sed -n '/^NAME$/{n;p;q;}' "$text" | tr -s ' ' | sed 's/^ //')
  case "$name_line" in
    *"$base - "* | *"$base, "*) ;;
    *) fail "$page: the NAME section does not start with \"$base - \" (found: $name_line)" ;;
  esac
done

# ---- tav.1 against the help of the built tav ----
tav_text=$work/tav.1.txt
if [ -f "$tav_text" ]; then
  "$tav" help >"$work/help.txt" 2>"$work/help.err" || fail "tav help exited with $?"
  subcommands=$(sed -n 's/^tav \([a-z][a-z-]*\).*/\1/p' "$work/help.txt" | sort -u)
  [ -n "$subcommands" ] || fail "tav help printed no subcommand"
  count=0
  for sub in $subcommands; do
    count=$((count + 1))
    grep -q "tav $sub\\b" "$tav_text" || fail "tav.1 does not describe the subcommand '$sub' of tav help"
    grep -Eq "^   tav $sub([[:space:]]|$)" "$tav_text" ||
      fail "tav.1 has no subsection for the subcommand '$sub'"
  done
  [ "$count" -ge 10 ] || fail "tav help printed only $count subcommands"
  # Every option the help text mentions.
  for option in $(grep -o -- '--[a-z][a-z-]*' "$work/help.txt" | sort -u); do
    grep -q -- "$option\\b" "$tav_text" || fail "tav.1 does not mention the option $option of tav help"
  done
  for status in 0 1 2 4 130; do
    grep -Eq "^       $status +" "$tav_text" || fail "tav.1: EXIT STATUS does not list $status"
  done
  for key in format complete interrupted exit_status questions answered failed timed_out not_run \
             profiles connections_opened output service_document archive connections results \
             profile group question question_number status start end seconds error_number \
             error_text data_out data_log opened; do
    grep -q "\\b$key\\b" "$tav_text" || fail "tav.1 does not describe the JSON key $key"
  done
  grep -q 'tav-run/1' "$tav_text" || fail "tav.1 does not name the format tav-run/1"
fi

# ---- tak-informix-config.5 against the rule table of the configuration parser ----
config_text=$work/tak-informix-config.5.txt
config_src=$src/src/commlib/config.cpp
if [ -f "$config_text" ]; then
  keys=$(sed -n '/kRules\[\] *= *{/,/^};/p' "$config_src" |
         sed -n 's/^ *\(Num\|Txt\)("\([A-Za-z_]*\)".*/\2/p')
  count=0
  for key in $keys; do
    count=$((count + 1))
    grep -q "\\b$key\\b" "$config_text" || fail "tak-informix-config.5 does not describe the key $key"
  done
  # The table holds some thirty keys: far fewer means the extraction broke.
  [ "$count" -ge 30 ] || fail "only $count keys extracted from $config_src"
  for word in Begin: End srv ldf tav tak TAK_LISTENER_INSTANCES TAK_LISTENER_PER_SOURCE; do
    grep -q -- "$word" "$config_text" || fail "tak-informix-config.5 does not describe $word"
  done
fi

# ---- The option letters of the two programs ----
check_getopt() {  # page source-file
  text=$work/$1.txt
  [ -f "$text" ] || return
  letters=$(sed -n 's/.*getopt(argc, argv, "\([^"]*\)").*/\1/p' "$2" | tr -d ':')
  [ -n "$letters" ] || { fail "no getopt string found in $2"; return; }
  sed -n '/^OPTIONS$/,/^[A-Z]/p' "$text" >"$work/options.txt"
  set -f  # the bracketed letters below are patterns for grep, not for the shell
  for letter in $(printf '%s' "$letters" | sed 's/./[&] /g'); do  # "[?]": literal in grep -E
    grep -Eq -- "^       -$letter( |$)" "$work/options.txt" ||
      fail "$1: OPTIONS does not describe -$(printf '%s' "$letter" | tr -d '[]') (getopt string \"$letters\" of $2)"
  done
  set +f
}
check_getopt tak_listener.8 "$src/src/listener/TakListener.cpp"
check_getopt TAK_INFORMIX.8 "$src/src/server/TAK_INFORMIX.cpp"

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "manual pages checked: $expected_pages"
