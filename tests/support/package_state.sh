# What a test that installs the package on this machine must put back: sourced by the package
# and fleet tests. note_package_state records, before anything is installed, whether the user
# and group `tak` exist and which of the given directories do not; undo_package_state (run by
# the test's clean-up, after its own processes are stopped) kills what the user `tak` still runs
# when the test made the user, purges the package when the test installed it (PACKAGE_INSTALLED
# = 1), and removes the directories, the user and the group the test made.

note_package_state() { # note_package_state DIR...
    had_user=0; getent passwd tak >/dev/null && had_user=1
    had_group=0; getent group tak >/dev/null && had_group=1
    # Directories that did not exist before are removed, also when a faulty purge leaves them.
    own_dirs=""
    for dir in "$@"; do
        [ -e "$dir" ] || own_dirs="$own_dirs $dir"
    done
    PACKAGE_INSTALLED=0
}

undo_package_state() { # undo_package_state PACKAGE
    if [ "$had_user" = 0 ] && getent passwd tak >/dev/null; then
        # Every process of the user is one this test caused (the user did not exist before).
        for pid in $(pgrep -u tak); do kill -KILL "$pid" 2>/dev/null; done
    fi
    if [ "$PACKAGE_INSTALLED" = 1 ] && dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "installed"; then
        dpkg --purge "$1" >/dev/null 2>&1 || echo "cleanup: dpkg --purge $1 failed" >&2
    fi
    for dir in $own_dirs; do rm -rf "$dir"; done
    if [ "$had_user" = 0 ] && getent passwd tak >/dev/null; then userdel tak; fi
    if [ "$had_group" = 0 ] && getent group tak >/dev/null; then groupdel tak; fi
}
