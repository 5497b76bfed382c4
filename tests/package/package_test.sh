#!/bin/bash
# The Debian package, built and installed for real: builds tak-informix_<version>_<arch>.deb
# with scripts/package, checks its contents, control data and conffiles, installs it with
# dpkg -i and then, with no set-up beyond the install, starts the installed listener the way
# its unit says (systemd need not run: ExecStart, WorkingDirectory, User, Group, UMask and
# RuntimeDirectory are read from the installed unit), creates a profile with the installed tav
# on a sandbox of the build tree's mksandbox, runs the sample group through the listener's
# Unix-domain socket, renders the man pages, verifies the unit, reinstalls the package over a
# changed config.txt (kept), stops the listener, purges the package and checks that nothing of
# it is left. Whatever happens, the machine is left as it was found (the trap below).
#
#   package_test.sh SOURCE_DIR BIN_DIR VERSION
# Needs root (exit 77, skipped, otherwise) and a machine without the package installed.
set -u
src=$1
bin=$2
version=$3
name=tak-informix
statedir=/var/lib/tak-informix
unit=/lib/systemd/system/tak-listener.service

failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
check() { # check DESCRIPTION COMMAND...: a failed COMMAND is a failure of the test
    local what=$1
    shift
    "$@" || fail "$what"
}
die() { echo "FAIL: $*" >&2; exit 1; }

if [ "$(id -u)" -ne 0 ]; then
    echo "SKIPPED: the package test installs the package with dpkg and needs root"
    exit 77
fi
if dpkg-query -W -f='${Status}' "$name" 2>/dev/null | grep -q "installed"; then
    echo "SKIPPED: $name is installed on this machine; the test does not touch an installation it did not make"
    exit 77
fi
# The completion functions tav's completion builds on.
if ! dpkg-query -W -f='${Status}' bash-completion 2>/dev/null | grep -q "install ok installed"; then
    apt-get update >/dev/null && DEBIAN_FRONTEND=noninteractive apt-get install -y bash-completion >/dev/null ||
        die "cannot install bash-completion"
fi

. "$src/tests/support/package_state.sh"
note_package_state /etc/tak-informix /var/lib/tak-informix /run/tak-informix
tmp=$(mktemp -d /tmp/tak-package-test.XXXXXX)
chmod 0755 "$tmp"
pidfile=$tmp/listener.pid

cleanup() {
    if [ -f "$pidfile" ]; then
        start-stop-daemon --stop --quiet --pidfile "$pidfile" --retry TERM/10/KILL/5 >/dev/null 2>&1
        rm -f "$pidfile"
    fi
    undo_package_state "$name"
    rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

# ---- Building ----
"$src/scripts/package" "$tmp/out" > "$tmp/package.log" 2>&1 || { cat "$tmp/package.log"; die "scripts/package failed"; }
arch=$(dpkg --print-architecture)
deb=$tmp/out/${name}_${version}_$arch.deb
[ -f "$deb" ] || { ls -l "$tmp/out"; die "scripts/package did not build $deb"; }

# ---- Contents ----
dpkg-deb -c "$deb" > "$tmp/contents" || die "dpkg-deb -c failed"
# "MODE PATH" of every entry, owners checked apart.
awk '{ print $1, $6 }' "$tmp/contents" > "$tmp/modes"
check "every file belongs to root:root" test -z "$(awk '$2 != "root/root"' "$tmp/contents")"
expect_entry() { # MODE PATH
    grep -qxF -e "$1 $2" "$tmp/modes" || fail "the package lacks $1 $2 (has: $(grep -F -e " $2" "$tmp/modes"))"
}
expect_entry -rwxr-xr-x ./usr/bin/tav
expect_entry -rwxr-xr-x ./usr/sbin/tak_listener
expect_entry -rwxr-xr-x ./usr/lib/tak-informix/TAK_INFORMIX
for f in dtd/question.dtd dtd/relations.dtd dtd/kw_service.dtd relations/relations.xml \
         relations/ipt_relations.xml groups/informix/version.xml; do
    expect_entry -rw-r--r-- "./usr/share/tak-informix/$f"
done
expect_entry -rwxr-xr-x ./usr/share/tak-informix/groups/informix/onconfig.sh
expect_entry -rw-r--r-- ./etc/tak-informix/config.txt
expect_entry -rw-r--r-- ./etc/tak-informix/enabled.txt
expect_entry -rw-r--r-- ./lib/systemd/system/tak-listener.service
expect_entry -rw-r--r-- ./usr/lib/sysusers.d/tak-informix.conf
expect_entry -rw-r--r-- ./usr/lib/tmpfiles.d/tak-informix.conf
expect_entry -rw-r--r-- ./usr/share/bash-completion/completions/tav
expect_entry -rw-r--r-- ./usr/share/doc/tak-informix/copyright
expect_entry -rw-r--r-- ./usr/share/doc/tak-informix/changelog.gz
for tool in mksandbox onstat dbaccess finderr; do
    grep -q "/$tool\$" "$tmp/modes" && fail "the stand-in utility $tool is in the package"
done
grep -q "\./var/\|\./run/" "$tmp/modes" && fail "the package ships files under /var or /run: $(grep "\./var/\|\./run/" "$tmp/modes")"
# The man pages of the source tree, gzipped into their sections; these four at least.
for base in tav.1 tak_listener.8 TAK_INFORMIX.8 tak-informix-config.5; do
    [ -f "$src/man/$base" ] || fail "the manual page man/$base is missing from the source tree"
done
pages=()
for page in "$src"/man/*.[1-8]; do
    base=$(basename "$page")
    pages+=("/usr/share/man/man${base##*.}/$base.gz")
    expect_entry -rw-r--r-- "./usr/share/man/man${base##*.}/$base.gz"
done
check "the installed unit is the shipped one" \
    cmp -s <(dpkg-deb --fsys-tarfile "$deb" | tar -xOf - ./lib/systemd/system/tak-listener.service) \
    "$src/share/systemd/tak-listener.service"

# ---- Control data ----
field() { dpkg-deb -f "$deb" "$1"; }
check "Package is $name" test "$(field Package)" = "$name"
check "Version is $version (got $(field Version))" test "$(field Version)" = "$version"
check "Architecture is $arch" test "$(field Architecture)" = "$arch"
check "Depends names libc6 and adduser (got $(field Depends))" \
    bash -c '[[ "$1" == *libc6* && "$1" == *adduser* ]]' _ "$(field Depends)"
dpkg-deb -I "$deb" > "$tmp/info" || die "dpkg-deb -I failed"
check "dpkg-deb -I shows the description" grep -q "Description: " "$tmp/info"
mkdir "$tmp/control"
dpkg-deb --ctrl-tarfile "$deb" | tar -xf - -C "$tmp/control" || die "dpkg-deb --ctrl-tarfile failed"
for f in control conffiles md5sums postinst prerm postrm; do
    check "the control archive holds $f" test -f "$tmp/control/$f"
done
for f in postinst prerm postrm; do
    check "$f is executable" test -x "$tmp/control/$f"
    check "$f is valid sh" sh -n "$tmp/control/$f"
done
check "the conffiles are config.txt and enabled.txt (got: $(tr '\n' ' ' < "$tmp/control/conffiles"))" \
    test "$(sort "$tmp/control/conffiles")" = "$(printf '/etc/tak-informix/config.txt\n/etc/tak-informix/enabled.txt')"
check "the md5sums hold tav" grep -q " usr/bin/tav\$" "$tmp/control/md5sums"

# ---- Installing ----
PACKAGE_INSTALLED=1
dpkg -i "$deb" > "$tmp/install.log" 2>&1 || { cat "$tmp/install.log"; die "dpkg -i failed"; }
dpkg -L "$name" > "$tmp/files" || die "dpkg -L failed"
check "the user tak is a system user" test "$(getent passwd tak | cut -d: -f3)" -lt 1000
check "the group tak exists" getent group tak >/dev/null
for tree in top work; do
    check "$statedir/$tree is tak:tak 2775 (got $(stat -c '%U:%G %a' "$statedir/$tree" 2>&1))" \
        test "$(stat -c '%U:%G %a' "$statedir/$tree")" = "tak:tak 2775"
done
check "$statedir is the user tak's" test "$(stat -c %U "$statedir")" = tak
check "$statedir/enabled.txt leads to the conffile" \
    test "$(readlink -f "$statedir/enabled.txt")" = /etc/tak-informix/enabled.txt
check "the interface is the installed component server" \
    test "$(readlink "$statedir/top/Interfaces/tak_informix")" = /usr/lib/tak-informix/TAK_INFORMIX
check "the sample group is installed" test -d "$statedir/top/Groups/informix"
check "what setup made belongs to tak:tak" \
    test -z "$(find "$statedir" ! -type l \( ! -user tak -o ! -group tak \) -print -quit)"
check "the config names the installed trees" \
    grep -qx "TAV_TopDir=$statedir/top" /etc/tak-informix/config.txt

# ---- Versions ----
check "tav --version prints $version" test "$(/usr/bin/tav --version)" = "tav $version"
check "tav version prints $version" test "$(/usr/bin/tav version)" = "tav $version"
/usr/sbin/tak_listener -V > "$tmp/v1" 2>&1 || fail "tak_listener -V failed"
check "tak_listener -V names its version: $(cat "$tmp/v1")" \
    grep -qP "^\ttak_listener\s+\t\s*\S+\t$version\$" "$tmp/v1"
/usr/lib/tak-informix/TAK_INFORMIX -V > "$tmp/v2" 2>&1 || fail "TAK_INFORMIX -V failed"
check "TAK_INFORMIX -V names its version: $(cat "$tmp/v2")" \
    grep -qP "^\tTAK_INFORMIX\s+\t\s*\S+\t$version\$" "$tmp/v2"
check "TAK_INFORMIX -V keeps its header" grep -qx "Version information program TAK_INFORMIX:" "$tmp/v2"
check "TAK_INFORMIX -V keeps its closing line" test "$(tail -n 1 "$tmp/v2")" = "End of version information."

# ---- Bash completion ----
complete_words() { # the completions of the words given, the last one being completed
    bash -c 'source /usr/share/bash-completion/bash_completion
             source /usr/share/bash-completion/completions/tav
             COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); COMP_LINE="$*"; COMP_POINT=${#COMP_LINE}
             _tav; echo "${COMPREPLY[*]}"' _ "$@"
}
check "tav completes its subcommands (got: $(complete_words tav ru))" test "$(complete_words tav ru)" = run
check "tav completes the actions of profile" \
    bash -c '[[ " $1 " == *" create "* && " $1 " == *" test "* ]]' _ "$(complete_words tav profile '')"
check "tav completes the options of run" \
    bash -c '[[ " $1 " == *" --group "* && " $1 " == *" --socket "* ]]' _ "$(complete_words tav run --)"

# ---- The listener, started as its unit says ----
unit_value() { sed -n "s/^$1=//p" "$unit" | tail -n 1; }
exec_start=$(unit_value ExecStart)
workdir=$(unit_value WorkingDirectory)
user=$(unit_value User)
group=$(unit_value Group)
umask_value=$(unit_value UMask)
runtime=$(unit_value RuntimeDirectory)
runtime_mode=$(unit_value RuntimeDirectoryMode)
[ -n "$exec_start" ] && [ -n "$workdir" ] && [ -n "$user" ] || die "the unit lacks ExecStart, WorkingDirectory or User"
read -r -a command <<< "$exec_start"
if [ -n "$runtime" ]; then
    install -d -o "$user" -g "${group:-$user}" -m "${runtime_mode:-0755}" "/run/$runtime"
fi
start-stop-daemon --start --background --make-pidfile --pidfile "$pidfile" \
    --chuid "$user:${group:-$user}" --chdir "$workdir" --umask "${umask_value:-0022}" \
    --exec "${command[0]}" -- "${command[@]:1}" || die "the listener did not start"
socket=$(sed -n 's/^TAK_ListenSocket=//p' /etc/tak-informix/config.txt)
port=$(sed -n 's/^TAK_PortNr=//p' /etc/tak-informix/config.txt)
for _ in $(seq 100); do
    [ -S "$socket" ] && break
    sleep 0.1
done
[ -S "$socket" ] || { cat "$workdir"/tak_listener*.log 2>/dev/null; die "the listener's socket $socket did not appear"; }
check "the listener runs as $user" test "$(ps -o user= -p "$(cat "$pidfile")")" = "$user"
check "the listener listens on 127.0.0.1:$port only" \
    test "$(ss -Hltn "sport = :$port" | awk '{ print $4 }')" = "127.0.0.1:$port"

# ---- A profile on a sandbox, the sample group through the listener ----
"$bin/mksandbox" --script "$src/share/sandbox/sample.sql" "$tmp/informix" > "$tmp/sandbox.txt" ||
    die "mksandbox failed"
chmod -R a+rX "$tmp/informix"
setting() { sed -n "s/^$1=//p" "$tmp/sandbox.txt"; }
cd "$tmp" || die "cd $tmp"
/usr/bin/tav profile create sandbox --template informix \
    "INFORMIXDIR=$(setting INFORMIXDIR)" "INFORMIXDIR_ICONNECT=$(setting INFORMIXDIR_ICONNECT)" \
    "INFORMIXSERVER=$(setting INFORMIXSERVER)" "INFORMIXSQLHOSTS=$(setting INFORMIXSQLHOSTS)" \
    "ONCONFIG=$(setting ONCONFIG)" "DATABASE=stores" "PATH=$(setting INFORMIXDIR)/bin" \
    > "$tmp/profile.log" 2>&1 || { cat "$tmp/profile.log"; die "tav profile create failed"; }
status=0
/usr/bin/tav run --profile sandbox --output package_test --group informix --time-limit 60 --json \
    > "$tmp/run.json" 2> "$tmp/run.err" || status=$?
check "tav run answered every question (status $status): $(cat "$tmp/run.err")" test "$status" = 0
questions=$(ls "$src"/share/groups/informix/*.xml | wc -l)
check "tav run reports every sample question answered" python3 - "$tmp/run.json" "$questions" <<'PY'
import json, os, pwd, sys
d = json.load(open(sys.argv[1]))
n = int(sys.argv[2])
ok = (d["exit_status"] == 0 and d["questions"] == n and d["answered"] == n and len(d["results"]) == n
      and all(r["status"] == "answered" and r["data_out"] for r in d["results"]))
docs = [os.path.join(d["output"], r["data_out"]) for r in d["results"]]
ok = ok and all(os.path.getsize(p) > 0 and open(p, "rb").read(5) == b"<?xml" for p in docs)
ok = ok and d["output"].startswith("/var/lib/tak-informix/work/Output/")
# The documents were written by the component servers, which run as the listener's user.
ok = ok and all(pwd.getpwuid(os.stat(p).st_uid).pw_name == "tak" for p in docs)
sys.exit(0 if ok else 1)
PY
cd / || die "cd /"

# ---- Man pages, the unit ----
for page in "${pages[@]}"; do
    out=$(MANWIDTH=80 man -l "$page" 2>"$tmp/man.err")
    check "man -l $page renders" test $? = 0 -a -n "$out"
done
verify=$(systemd-analyze verify "$unit" 2>&1)
check "systemd-analyze verify accepts the installed unit: $verify" test $? = 0 -a -z "$verify"

# ---- Reinstalling over a changed configuration ----
echo "# changed by the package test" >> /etc/tak-informix/config.txt
dpkg -i "$deb" > "$tmp/reinstall.log" 2>&1 || { cat "$tmp/reinstall.log"; fail "dpkg -i over the installed package failed"; }
check "the changed config.txt is kept" grep -qx "# changed by the package test" /etc/tak-informix/config.txt
check "the profile is kept" test -n "$(ls "$statedir"/top/Profiles/sandbox.* 2>/dev/null)"
check "the trees stay tak:tak 2775" test "$(stat -c '%U:%G %a' "$statedir/top")" = "tak:tak 2775"

# ---- Stopping, purging ----
start-stop-daemon --stop --quiet --pidfile "$pidfile" --retry TERM/10 || fail "the listener did not stop on SIGTERM"
rm -f "$pidfile"
[ -n "$runtime" ] && rm -rf "/run/$runtime"   # systemd removes the runtime directory on stop
dpkg --purge "$name" > "$tmp/purge.log" 2>&1 || { cat "$tmp/purge.log"; fail "dpkg --purge failed"; }
check "dpkg knows nothing of $name" bash -c "! dpkg-query -W -f='\${Status}' $name 2>/dev/null | grep -q installed"
while read -r path; do
    if { [ -e "$path" ] || [ -L "$path" ]; } && [ ! -d "$path" ]; then fail "left after the purge: $path"; fi
done < "$tmp/files"
for dir in /etc/tak-informix /var/lib/tak-informix /run/tak-informix /usr/lib/tak-informix \
           /usr/share/tak-informix /usr/share/doc/tak-informix; do
    check "$dir is gone" test ! -e "$dir"
done
check "no process of the user tak runs: $(pgrep -a -u tak)" test -z "$(pgrep -u tak)"
check "no systemd state of the unit is left" \
    test -z "$(find /etc/systemd/system /var/lib/systemd/deb-systemd-helper-enabled \
                    /var/lib/systemd/deb-systemd-helper-masked -name 'tak-listener*' 2>/dev/null)"
# Debian leaves a package's system user behind; the test removes it in its clean-up.
check "the purge leaves the system user tak" getent passwd tak >/dev/null
PACKAGE_INSTALLED=0

if [ "$failures" -ne 0 ]; then
    echo "$failures check(s) failed" >&2
    exit 1
fi
echo "package test passed: $deb"
