#!/bin/bash
# A fleet for real: the package installed once on this machine, N hosts made of network
# namespaces (a veth pair each, 10.213.I.0/24) with their own /etc/tak-informix,
# /var/lib/tak-informix and /run/tak-informix (bind mounts in a private mount namespace in
# which the host's sshd runs, so that what Ansible runs there sees the host's own files).
# From the root namespace, with a generated inventory: deploy.yml twice (the second run
# changes nothing), a --check run that reports a change and makes none, collect.yml of the
# sample group on every host while one host's sshd is down (its pairs unreachable, the others
# answered, the play fails), then a resume once sshd is back (the manifest is complete and
# nothing answered was asked again), and ansible-lint on the collection. Whatever happens,
# the trap leaves the machine as it was found.
#
#   fleet_test.sh SOURCE_DIR BIN_DIR VERSION     (TAK_FLEET_HOSTS=N, default 4)
# Needs root (exit 77, skipped, otherwise) and a machine without the package installed.
set -u
src=$1
bin=$2
version=$3
hosts=${TAK_FLEET_HOSTS:-4}
name=tak-informix

failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
check() { local what=$1; shift; "$@" || fail "$what"; }
die() { echo "FAIL: $*" >&2; exit 1; }

if [ "$(id -u)" -ne 0 ]; then
    echo "SKIPPED: the fleet test makes network namespaces and installs the package; it needs root"
    exit 77
fi
if dpkg-query -W -f='${Status}' "$name" 2>/dev/null | grep -q "installed"; then
    echo "SKIPPED: $name is installed on this machine; the test does not touch an installation it did not make"
    exit 77
fi
missing=""
for p in ansible-core ansible-lint openssh-server; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
if [ -n "$missing" ]; then
    { apt-get update && DEBIAN_FRONTEND=noninteractive apt-get install -y $missing; } >/dev/null ||
        die "cannot install$missing"
fi

. "$src/tests/support/package_state.sh"
note_package_state /etc/tak-informix /var/lib/tak-informix /run/tak-informix /run/sshd /var/cache/tak-informix-deploy
tmp=$(mktemp -d /tmp/tak-fleet-test.XXXXXX)
chmod 0755 "$tmp"

ns() { echo "tkf$1"; }
cleanup() {
    for i in $(seq "$hosts"); do
        local hd=$tmp/h$i
        [ -f "$hd/run/tak_listener.pid" ] &&
            start-stop-daemon --stop --quiet --pidfile "$hd/run/tak_listener.pid" --retry TERM/10/KILL/5 >/dev/null 2>&1
        [ -f "$hd/sshd.pid" ] && kill "$(cat "$hd/sshd.pid")" 2>/dev/null
        ip netns pids "$(ns "$i")" 2>/dev/null | while read -r pid; do kill -KILL "$pid" 2>/dev/null; done
        ip netns del "$(ns "$i")" 2>/dev/null
        ip link del "$(ns "$i")r" 2>/dev/null
    done
    undo_package_state "$name"
    rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

# ---- The package, installed once ----
TAK_LINTIAN=0 "$src/scripts/package" "$tmp/out" > "$tmp/package.log" 2>&1 || { tail -50 "$tmp/package.log"; die "scripts/package failed"; }
deb=$tmp/out/${name}_${version}_$(dpkg --print-architecture).deb
[ -f "$deb" ] || die "scripts/package did not build $deb"
PACKAGE_INSTALLED=1
dpkg -i "$deb" > "$tmp/install.log" 2>&1 || { cat "$tmp/install.log"; die "dpkg -i failed"; }
mkdir -p /run/tak-informix /run/sshd
chmod 0755 /run/sshd

# ---- The hosts ----
ssh-keygen -q -t ed25519 -N '' -C tak-fleet-test -f "$tmp/client_key" || die "ssh-keygen failed"
cp "$tmp/client_key.pub" "$tmp/authorized_keys"
chmod 0600 "$tmp/authorized_keys"
start_sshd() { # I: the host's sshd in its network namespace and a private mount namespace
    local hd=$tmp/h$1
    ip netns exec "$(ns "$1")" unshare --mount --propagation private sh -c "
        mount --bind '$hd/etc' /etc/tak-informix && mount --bind '$hd/var' /var/lib/tak-informix &&
        mount --bind '$hd/run' /run/tak-informix && exec /usr/sbin/sshd -f '$hd/sshd_config' -E '$hd/sshd.log'"
}
for i in $(seq "$hosts"); do
    hd=$tmp/h$i
    mkdir -p "$hd/etc" "$hd/var" "$hd/run"
    cp -a /etc/tak-informix/. "$hd/etc/" && cp -a /var/lib/tak-informix/. "$hd/var/" || die "cannot copy the installation for h$i"
    chown tak:tak "$hd/run" && chmod 0750 "$hd/run"
    ip netns add "$(ns "$i")" || die "ip netns add failed"
    ip link add "$(ns "$i")r" type veth peer name "$(ns "$i")h" || die "ip link add failed"
    ip link set "$(ns "$i")h" netns "$(ns "$i")"
    ip addr add "10.213.$i.1/24" dev "$(ns "$i")r"
    ip link set "$(ns "$i")r" up
    ip -n "$(ns "$i")" addr add "10.213.$i.2/24" dev "$(ns "$i")h"
    ip -n "$(ns "$i")" link set "$(ns "$i")h" up
    ip -n "$(ns "$i")" link set lo up
    "$bin/mksandbox" --script "$src/share/sandbox/sample.sql" "$hd/informix" > "$hd/sandbox.txt" || die "mksandbox failed"
    chmod -R a+rX "$hd/informix"
    ssh-keygen -q -t ed25519 -N '' -f "$hd/host_key" || die "ssh-keygen failed"
    cat > "$hd/sshd_config" <<EOF
ListenAddress 10.213.$i.2
HostKey $hd/host_key
PidFile $hd/sshd.pid
AuthorizedKeysFile $tmp/authorized_keys
PermitRootLogin prohibit-password
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
# The throw-away key lies under /tmp, which is world-writable.
StrictModes no
Subsystem sftp internal-sftp
EOF
    start_sshd "$i" || die "sshd of h$i did not start"
done

# ---- The inventory, the collection ----
setting() { sed -n "s/^$2=//p" "$tmp/h$1/sandbox.txt"; }
{
    echo "all:"
    echo "  hosts:"
    for i in $(seq "$hosts"); do
        echo "    h$i:"
        echo "      ansible_host: 10.213.$i.2"
        echo "      tak_agent_profiles:"
        echo "        - name: sandbox"
        echo "          template: informix"
        echo "          variables:"
        for v in INFORMIXDIR INFORMIXDIR_ICONNECT INFORMIXSERVER INFORMIXSQLHOSTS ONCONFIG; do
            echo "            $v: \"$(setting "$i" "$v")\""
        done
        echo "            DATABASE: stores"
        echo "            PATH: \"$(setting "$i" INFORMIXDIR)/bin\""
    done
    echo "  vars:"
    echo "    ansible_user: root"
    echo "    ansible_ssh_private_key_file: $tmp/client_key"
    echo "    ansible_python_interpreter: /usr/bin/python3"
    echo "    tak_service_manager: start-stop-daemon"
    echo "    tak_agent_deb: $deb"
    echo "    tak_agent_groups:"
    echo "      - {path: $src/share/groups/informix, name: informix}"
} > "$tmp/inventory.yml"
mkdir -p "$tmp/collections/ansible_collections/tak"
ln -s "$src/deploy/ansible" "$tmp/collections/ansible_collections/tak/informix"
export ANSIBLE_HOME=$tmp/ansible ANSIBLE_COLLECTIONS_PATH=$tmp/collections ANSIBLE_HOST_KEY_CHECKING=False
export ANSIBLE_SSH_ARGS="-o ControlMaster=no -o ControlPath=none -o UserKnownHostsFile=/dev/null -o ConnectTimeout=5"
export ANSIBLE_PIPELINING=True ANSIBLE_FORKS=8 ANSIBLE_NOCOLOR=1 ANSIBLE_RETRY_FILES_ENABLED=False
play() { # LOG PLAYBOOK ARGS...: ansible-playbook's status
    local log=$1 book=$2
    shift 2
    ansible-playbook -i "$tmp/inventory.yml" "tak.informix.$book" "$@" > "$tmp/$log" 2>&1
}
recap_changed() { sed -n '/PLAY RECAP/,$p' "$tmp/$1" | grep -o 'changed=[0-9]*' | cut -d= -f2 | paste -sd+ | bc; }

# ---- Deploying ----
play deploy1.log deploy || { tail -60 "$tmp/deploy1.log"; die "the first deploy failed"; }
for i in $(seq "$hosts"); do
    check "h$i's listener runs as tak" test "$(ps -o user= -p "$(cat "$tmp/h$i/run/tak_listener.pid" 2>/dev/null)" 2>/dev/null | tr -d ' ')" = tak
    check "h$i's listener socket is in its own runtime directory" test -S "$tmp/h$i/run/listener.sock"
    check "h$i has its profile" test -n "$(ls "$tmp/h$i/var/top/Profiles/sandbox."* 2>/dev/null)"
    check "h$i's listener listens on loopback only" \
        test "$(ip netns exec "$(ns "$i")" ss -Hltn 'sport = :7401' | awk '{ print $4 }')" = "127.0.0.1:7401"
done
check "nothing of the hosts reached the root namespace's trees" test ! -e /var/lib/tak-informix/top/Profiles/sandbox.prf
if [ -n "${TAK_FLEET_BENCH_OUT:-}" ]; then
    # bench/fleet_bench.sh: wall time of collect.yml beside the same SSH round trips alone (a
    # command and a fetch of a file of Output.tar's size per host); nothing is asserted here.
    play warm.log collect -e runs_dir="$tmp/benchruns" -e run_id=warm || { tail -30 "$tmp/warm.log"; die "collect failed"; }
    size=$(stat -c %s "$tmp/benchruns/warm/h1/Output.tar")
    cat > "$tmp/roundtrip.yml" <<EOF
- name: The round trips of collect.yml alone
  hosts: all
  gather_facts: false
  tasks:
    - name: A command
      ansible.builtin.command: tav profile list --json
    - name: A fetch of a file of the size of Output.tar
      ansible.builtin.fetch:
        src: "/tmp/tak-fleet-bench-{{ inventory_hostname }}"
        dest: "$tmp/benchfetch/{{ inventory_hostname }}"
        flat: true
EOF
    for i in $(seq "$hosts"); do head -c "$size" /dev/urandom > "/tmp/tak-fleet-bench-h$i"; done
    t0=$(date +%s.%N)
    ansible-playbook -i "$tmp/inventory.yml" "$tmp/roundtrip.yml" > "$tmp/rt.log" 2>&1 ||
        { tail -20 "$tmp/rt.log"; die "the round-trip playbook failed"; }
    t1=$(date +%s.%N)
    play bench.log collect -e runs_dir="$tmp/benchruns" -e run_id=bench || die "collect failed"
    t2=$(date +%s.%N)
    for i in $(seq "$hosts"); do rm -f "/tmp/tak-fleet-bench-h$i"; done
    echo "$hosts $size $(echo "$t1 - $t0" | bc) $(echo "$t2 - $t1" | bc)" >> "$TAK_FLEET_BENCH_OUT"
    exit 0
fi
play deploy2.log deploy || { tail -40 "$tmp/deploy2.log"; fail "the second deploy failed"; }
check "the second deploy changes nothing (changed=$(recap_changed deploy2.log))" test "$(recap_changed deploy2.log)" = 0
echo "# changed by the fleet test" >> "$tmp/h1/etc/config.txt"
sum=$(md5sum < "$tmp/h1/etc/config.txt")
play check.log deploy --check || { tail -40 "$tmp/check.log"; fail "the --check run failed"; }
check "--check reports the change of h1's config.txt" grep -Eq '^h1 +: .*changed=[1-9]' "$tmp/check.log"
check "--check changes nothing" test "$(md5sum < "$tmp/h1/etc/config.txt")" = "$sum"
play deploy3.log deploy || fail "the deploy that repairs config.txt failed"

# ---- Collecting with one host down ----
down=$hosts
kill "$(cat "$tmp/h$down/sshd.pid")"
for _ in $(seq 50); do ip netns exec "$(ns "$down")" ss -Hltn 'sport = :22' | grep -q . || break; sleep 0.1; done
runs=$tmp/runs
status=0
play collect1.log collect -e runs_dir="$runs" -e run_id=fleet1 -e tak_time_limit=60 || status=$?
check "collect fails while h$down is down (status $status)" test "$status" -ne 0
check "the manifest was written" test -f "$runs/fleet1/manifest.json"
questions=$(ls "$src"/share/groups/informix/*.xml | wc -l)
check "h1..h$((hosts - 1)) answered, h$down unreachable" python3 - "$runs/fleet1/manifest.json" "$hosts" "$questions" <<'PY'
import json, sys
d = json.load(open(sys.argv[1])); n = int(sys.argv[2]); q = int(sys.argv[3])
down = "h%d" % n
ok = d["format"] == "tak-run-manifest/1" and d["run_id"] == "fleet1"
for i in range(1, n):
    recs = [r for r in d["records"] if r["host"] == "h%d" % i]
    ok = ok and len(recs) == q and all(r["status"] == "answered" and r["attempt"] == 1 and r["profile"] == "sandbox" for r in recs)
ok = ok and [r["status"] for r in d["records"] if r["host"] == down] == ["unreachable"]
ok = ok and [h["reachable"] for h in d["hosts"] if h["host"] == down] == [False]
ok = ok and d["counts"]["answered"] == q * (n - 1) and d["counts"]["unreachable"] == 1
sys.exit(0 if ok else 1)
PY
for i in $(seq $((hosts - 1))); do
    check "h$i's Output.tar and summary.json were fetched" test -s "$runs/fleet1/h$i/Output.tar" -a -s "$runs/fleet1/h$i/summary.json"
done
check "h$down has unreachable.json" test -s "$runs/fleet1/h$down/unreachable.json"
rc=0; /usr/bin/tav runs status "$runs/fleet1" > "$tmp/status1.txt" || rc=$?
check "tav runs status says incomplete with 2 (got $rc)" test "$rc" = 2

# ---- Resuming ----
start_sshd "$down" || die "sshd of h$down did not start again"
play collect2.log collect -e runs_dir="$runs" -e run_id=fleet1 -e resume=true || { tail -40 "$tmp/collect2.log"; fail "the resumed collect failed"; }
rc=0; /usr/bin/tav runs status "$runs/fleet1" > "$tmp/status2.txt" || rc=$?
check "the manifest is complete after the resume (status $rc): $(tail -3 "$tmp/status2.txt")" test "$rc" = 0
for i in $(seq $((hosts - 1))); do
    check "h$i was not asked again (one attempt)" test ! -e "$runs/fleet1/h$i/summary.1.json"
done
check "h$down was asked once, unreachable.json is gone" \
    test -s "$runs/fleet1/h$down/summary.json" -a ! -e "$runs/fleet1/h$down/summary.1.json" -a ! -e "$runs/fleet1/h$down/unreachable.json"
check "the run directory exports" bash -c "/usr/bin/tav export --format jsonl '$runs/fleet1' | grep -c '\"tav_run\":\"fleet1\"' >/dev/null"

# ---- ansible-lint ----
# Offline: the collection's role is found through ANSIBLE_COLLECTIONS_PATH, nothing is fetched.
rc=0; (cd "$src/deploy/ansible" && ansible-lint --offline --nocolor > "$tmp/lint.log" 2>&1) || rc=$?
check "ansible-lint finds nothing (status $rc): $(tail -20 "$tmp/lint.log")" test "$rc" = 0

if [ "$failures" -ne 0 ]; then
    echo "$failures check(s) failed" >&2
    exit 1
fi
echo "fleet test passed: $hosts hosts"
