#!/usr/bin/env bash
# Cleanup steps 1 and 2 on disks served by the raw-disk library stand-in,
# one case per outcome, each on its own copy of the demonstration disks
# (demo/make_disks.sh): the program's first console lines, the disk images
# (sfdisk -d, cmp) and the shell extension's keys (reg query) afterwards.
# Run by the Wine test harness: WINEPREFIX (a fresh prefix), WZT_WINE,
# WZT_BUILD; WZT_LOADER_TOOL names the native loader tool that activates
# the recovery launcher.  WZT_DISK_CASES chooses cases by name,
# WZT_MACHINES=sweep runs the wider table of demo/sweep_machines.py in place
# of the fixed one, WZT_KEEP_DISKS keeps each machine's disks.
set -uo pipefail
export PATH="$PATH:/usr/sbin:/sbin"
here=$(cd "$(dirname "$0")" && pwd)
build=$WZT_BUILD
wine=$WZT_WINE
export WINEDEBUG=-all WZT_TEST_NO_RESTART=1 MTOOLS_SKIP_CHECK=1
c="$WINEPREFIX/drive_c"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for tool in sfdisk mcopy mdel mdir cmp; do
    command -v $tool >/dev/null || { echo "$tool missing" >&2; exit 1; }
done

"$here/demo/make_disks.sh" "$work/disks" >/dev/null || { echo "the disks could not be made" >&2; exit 1; }
kvt_offset=$(( $(sfdisk -d "$work/disks/disk0.img" | awk -F'[=,]' '/type=bc/ {print $2 + 0}') * 512 ))
mkdir -p "$c/cleanup" "$c/demo/disks" "$c/demo/logs"
cp "$build/src/tool/cleanup.exe" "$c/cleanup/"
common="$c/Program Files (x86)/Common Files/Corvane"
# wreg ARGS (demo/wine_reg.sh): Wine's reg, a start-up that died before reg
# ran (Wine under load) tried again.
wreg_out="$work/reg.out"
. "$here/demo/wine_reg.sh"
settings='HKLM\Software\WztStandins\frzcore'
wreg add "$settings" /v Log /t REG_SZ /d 'C:\demo\logs\frzcore.log' /f /reg:64 || { echo "settings: reg add failed" >&2; exit 1; }
# Wine mounts nothing over the images (no drive leads to their volumes).
wreg add "$settings" /v MountPaths /t REG_DWORD /d 0 /f /reg:64 || { echo "settings: reg add failed" >&2; exit 1; }
for disk in 0 1; do
    wreg add "$settings\\Drives\\$disk" /v Image /t REG_SZ /d "C:\\demo\\disks\\disk$disk.img" /f /reg:64 ||
        { echo "settings: reg add failed" >&2; exit 1; }
done
shell_keys=(
    'HKCR\CLSID\{7FD02A56-EC7F-40A5-B5EC-EBF05C35EFDD}\DefaultIcon'
    'HKCR\CLSID\{7FD02A56-EC7F-40A5-B5EC-EBF05C35EFDD}\InprocServer32'
    'HKCR\CLSID\{7FD02A56-EC7F-40A5-B5EC-EBF05C35EFDD}\ShellFolder'
    'HKLM\SOFTWARE\Microsoft\Windows\CurrentVersion\Explorer\MyComputer\NameSpace\{7FD02A56-EC7F-40A5-B5EC-EBF05C35EFDD}'
)

status=0
fail() { echo "case $case: $*" >&2; status=1; }

# prepare <library yes|no>: fresh disks, the library in the product's
# folder (or not) and the shell extension's keys in both views.
prepare() {
    cp "$work/disks/disk0.img" "$work/disks/disk1.img" "$c/demo/disks/"
    wreg delete "$settings\\Drives\\0" /v ReadOnly /f /reg:64
    rm -rf "$common/FrzCore"
    if [ "$1" = yes ]; then
        mkdir -p "$common/FrzCore"
        cp "$build/standins/frzcore/frzcore.dll" "$common/FrzCore/"
    fi
    for key in "${shell_keys[@]}"; do
        for view in 32 64; do wreg add "$key" /f /reg:$view || fail "reg add $key ($view) failed"; done
    done
    sfdisk -d "$c/demo/disks/disk0.img" > "$work/before.sfdisk"
    cp "$c/demo/disks/disk0.img" "$work/before.img"
    log_start=$(cat "$c/demo/logs/frzcore.log" 2>/dev/null | wc -l)
}
kvt() { # kvt <mtools command> <args...>: on the hidden partition of disk 0
    local command=$1; shift
    "$command" -i "$c/demo/disks/disk0.img@@$kvt_offset" "$@"
}
# run [options]: the program's lines of steps 1 and 2, its whole console in
# $work/console and its exit status in run_status.  Wine's error messages
# (an unhandled exception among them) go to the program's error output.
# A start that died before the program printed a line or called the raw-disk
# library (Wine under load) is tried once more, and said so; one that got
# further is never repeated.
run() {
    local try calls
    for try in 1 2; do
        calls=$(cat "$c/demo/logs/frzcore.log" 2>/dev/null | wc -l)
        (cd "$c/cleanup" && WINEDEBUG=-all,err+all "$wine" 'C:\cleanup\cleanup.exe' --clean --quiet "$@" \
            < /dev/null 2> "$work/stderr") |
            tr -d '\r' | tee "$work/console" | awk 'done {next} /^Uninstalling the / {done = 1; next} {print}' > "$work/lines"
        run_status=${PIPESTATUS[0]}
        [ "$run_status" = 0 ] || [ -s "$work/console" ] && return
        [ "$(cat "$c/demo/logs/frzcore.log" 2>/dev/null | wc -l)" = "$calls" ] || return
        [ $try = 2 ] && return
        echo "case $case: the program ended with status $run_status before its first line and" \
             "before any call to the raw-disk library; started once more.  Its error output:" >&2
        tail -20 "$work/stderr" >&2
    done
}
expect_lines() {
    printf '%s\n' "$@" > "$work/want"
    local differ=0
    cmp -s "$work/want" "$work/lines" || differ=1
    # The program answers 0 whatever its steps met: anything else is a crash
    # or a Wine that could not start it.
    [ "$run_status" = 0 ] || fail "the program ended with status $run_status"
    if [ $differ = 1 ] || [ "$run_status" != 0 ]; then
        [ $differ = 0 ] || { fail "console lines differ"; diff "$work/want" "$work/lines" >&2; }
        # What the program and the raw-disk library said during this case.
        echo "--- the program's exit status: $run_status; its first console lines" >&2
        head -5 "$work/console" >&2
        echo "--- the program's error output" >&2; tail -20 "$work/stderr" >&2
        echo "--- the library's calls that did not answer 0 (this case)" >&2
        tail -n +$((log_start + 1)) "$c/demo/logs/frzcore.log" 2>/dev/null | tr -d "\r" | grep -v -e " = 0x0$" -e "^sbGetFreeLetters" | tail -40 >&2
    fi
}
# same IMAGE IMAGE: whether two sparse images hold the same bytes, by their
# content digests (which read only what the images hold, not their holes).
same() { [ "$(python3 "$here/demo/image_digest.py" "$1" "$2" | cut -d' ' -f1 | uniq | wc -l)" = 1 ]; }
expect_disk_unchanged() {
    same "$work/before.img" "$c/demo/disks/disk0.img" || fail "disk 0 changed"
    same "$work/disks/disk1.img" "$c/demo/disks/disk1.img" || fail "disk 1 changed"
}
expect_kvt_deleted() {
    sfdisk -d "$c/demo/disks/disk0.img" > "$work/after.sfdisk"
    diff "$work/before.sfdisk" "$work/after.sfdisk" | grep '^[<>]' > "$work/changed"
    if [ "$(grep -c . "$work/changed")" != 1 ] || ! grep -q 'type=bc' "$work/changed" || ! grep -q '^<' "$work/changed"; then
        fail "sfdisk -d differs by more than the hidden partition's line"; cat "$work/changed" >&2
    fi
    # Only the partition table and the deleted partition's own sectors may
    # differ: boot code and the other partitions are byte for byte the same.
    cmp -l "$work/before.img" "$c/demo/disks/disk0.img" > "$work/bytes" 2>&1
    awk -v kvt=$kvt_offset '!(($1 >= 447 && $1 <= 510) || $1 > kvt)' "$work/bytes" > "$work/outside"
    if [ -s "$work/outside" ]; then
        fail "bytes outside the partition table and the hidden partition changed"; head -20 "$work/outside" >&2
    fi
    same "$work/disks/disk1.img" "$c/demo/disks/disk1.img" || fail "disk 1 changed"
}
expect_shell_keys() { # present|gone
    local key view
    for key in "${shell_keys[@]}"; do
        for view in 32 64; do
            if wreg query "$key" /reg:$view; then
                [ "$1" = present ] || fail "$key ($view) is left"
            else
                [ "$1" = gone ] || fail "$key ($view) is gone"
            fi
        done
    done
}

no_launcher='Deactivating Corvane Bootwick...Skipped. (BTWK was not created on this machine)'
# With a hidden partition the manager clears the launcher's state there: a
# machine whose launcher was never switched on counts as deactivated.
deactivated='Deactivating Corvane Bootwick...Success.'
shell_line='Disabling KVT Shell Extension...Ok'

case_own_entries_only() {
    prepare yes
    run
    expect_lines "$deactivated" "$shell_line" 'KVT deletion...Success.'
    expect_kvt_deleted
    expect_shell_keys gone
}

case_an_empty_root() {
    prepare yes
    kvt mdel ::/7E2F0537_E793_4461_B7B6_73A47574E9C1
    kvt mdeltree ::/.meta >/dev/null
    run
    expect_lines "$deactivated" "$shell_line" 'KVT deletion...Success.'
    expect_kvt_deleted
}

case_an_extra_file() {
    prepare yes
    printf 'user data\r\n' > "$work/extra.txt"
    kvt mcopy "$work/extra.txt" ::/backup.tib
    cp "$c/demo/disks/disk0.img" "$work/before.img"
    run
    expect_lines "$deactivated" "$shell_line" 'KVT deletion...Skipped. (KVT contains data)'
    expect_disk_unchanged
}

case_meta_in_capitals() {
    prepare yes
    kvt mdeltree ::/.meta >/dev/null
    printf 'x' > "$work/META"
    kvt mcopy "$work/META" ::/.META
    cp "$c/demo/disks/disk0.img" "$work/before.img"
    run
    expect_lines "$deactivated" "$shell_line" 'KVT deletion...Skipped. (KVT contains data)'
    expect_disk_unchanged
}

case_keep_kvt() {
    prepare yes
    run --keep-kvt
    expect_lines "$deactivated"
    expect_disk_unchanged
    expect_shell_keys present
}

case_no_raw_disk_library() {
    prepare no
    run
    expect_lines "$no_launcher" "$shell_line"
    expect_disk_unchanged
    expect_shell_keys gone
}

case_no_hidden_partition() {
    prepare yes
    sfdisk -q --delete "$c/demo/disks/disk0.img" 3
    sfdisk -d "$c/demo/disks/disk0.img" > "$work/before.sfdisk"
    cp "$c/demo/disks/disk0.img" "$work/before.img"
    run
    expect_lines "$no_launcher" "$shell_line" 'KVT deletion...Skipped. (KVT was not created on this machine)'
    expect_disk_unchanged
}

# The library refuses every write to disk 0: the table write of the commit
# fails, the line says so, and the disk is as it was.
case_a_failing_table_write() {
    prepare yes
    wreg add "$settings\\Drives\\0" /v ReadOnly /t REG_DWORD /d 1 /f /reg:64 || fail "reg add ReadOnly failed"
    run
    expect_lines "$deactivated" "$shell_line" 'KVT deletion...Failed.'
    expect_disk_unchanged
}

# The recovery launcher activated on disk 0 by the loader's own activation
# (the native loader tool, WZT_LOADER_TOOL) as the product leaves it: step 1
# takes it out of the boot path and out of the installation's hives, step
# 2's table write keeps the boot code step 1 wrote back, and the disks pass
# the residue report against their state before the activation.  A second
# run finds neither the launcher nor the hidden partition and writes nothing.
case_activated_launcher() {
    prepare yes
    rm -rf "$work/state"
    if ! "$here/demo/activate_launcher.sh" "$c/demo/disks" "${WZT_LOADER_TOOL:-}" "$work/state" \
            > "$work/activate.log" 2>&1; then
        fail "the launcher could not be activated"; cat "$work/activate.log" >&2; return
    fi
    "$here/demo/check_disks.sh" record "$c/demo/disks" "$work/state"
    run
    expect_lines "$deactivated" "$shell_line" 'KVT deletion...Success.'
    if ! "$here/demo/check_disks.sh" compare "$c/demo/disks" "$work/state" > "$work/report"; then
        fail "the disks are not as the run must leave them"; cat "$work/report" >&2
    fi
    expect_shell_keys gone
    # The files step removed the library with the product: it comes back
    # for the second run, which must reach the engine.
    mkdir -p "$common/FrzCore"
    cp "$build/standins/frzcore/frzcore.dll" "$common/FrzCore/"
    cp "$c/demo/disks/disk0.img" "$work/before.img"
    run
    expect_lines "$no_launcher" "$shell_line" 'KVT deletion...Skipped. (KVT was not created on this machine)'
    expect_disk_unchanged
}

# ---- the table of machines ---------------------------------------------------
# Machines whose disks differ from the demonstration's (demo/machines.py
# builds them and judges each disk afterwards): disks of 4096-byte sectors,
# the hidden partition as a logical partition or on a second disk, damaged
# and unreadable tables, a dynamic disk, no hidden partition at all.  Each
# runs the program once; the launcher was never switched on.
reboot_offer=$'You should reboot your system for changes to take effect.\nWould you like to reboot system now(Y/N)?'
machines_built=
build_machines() {
    [ -n "$machines_built" ] && return 0
    machines_built=1
    # WZT_MACHINES=sweep: the wider table of demo/sweep_machines.py instead.
    local builder=machines.py
    [ "${WZT_MACHINES:-}" = sweep ] && builder=sweep_machines.py
    python3 "$here/demo/$builder" build "$work/disks" "$here/../fdisk/data/ldm-data.tar.xz" "$work/machines" \
        > "$work/machines.log" 2>&1 || { cat "$work/machines.log" >&2; return 1; }
}
# drives_reg MACHINE_DIR: the registry file that serves the machine's disks
# as the library's drives, in their order.
drives_reg() {
    python3 - "$1/machine.json" <<'PY'
import json, sys
machine = json.load(open(sys.argv[1]))
key = "HKEY_LOCAL_MACHINE\\Software\\WztStandins\\frzcore\\Drives"
print("Windows Registry Editor Version 5.00\n\n[-%s]\n" % key)
for index, disk in enumerate(machine["disks"]):
    print("[%s\\%d]" % (key, index))
    print('"Image"="C:\\\\demo\\\\disks\\\\%s"' % disk["image"])
    settings = dict(disk["settings"])
    if disk["sector_size"] != 512:
        settings["SectorSize"] = disk["sector_size"]
    for name, value in settings.items():
        print('"%s"=dword:%08x' % (name, value))
    print()
PY
}
machine_case() { # machine_case <folder> <outcome>
    local folder=$work/machines/$1 failed_before=$status
    status=0
    build_machines || { fail "the machines could not be built"; return; }
    rm -f "$c"/demo/disks/*
    local image
    for image in "$folder"/disk*.img; do
        cp --sparse=always "$image" "$c/demo/disks/"
    done
    drives_reg "$folder" > "$c/demo/drives.reg"
    wreg import 'C:\demo\drives.reg' /reg:64 || { fail "the drives could not be registered"; return; }
    rm -rf "$common/FrzCore"
    mkdir -p "$common/FrzCore"
    cp "$build/standins/frzcore/frzcore.dll" "$common/FrzCore/"
    log_start=$(cat "$c/demo/logs/frzcore.log" 2>/dev/null | wc -l)
    run
    case $2 in
        deleted) expect_lines "$deactivated" "$shell_line" 'KVT deletion...Success.' ;;
        data) expect_lines "$deactivated" "$shell_line" 'KVT deletion...Skipped. (KVT contains data)' ;;
        failed) expect_lines "$deactivated" "$shell_line" 'KVT deletion...Failed.' ;;
        # Either the partition is not taken for the hidden one or its root
        # cannot be opened: nothing is deleted either way.
        failed-or-none)
            local first third
            first=$(sed -n 1p "$work/lines") third=$(sed -n 3p "$work/lines")
            [ "$first" = "$deactivated" ] || [ "$first" = "$no_launcher" ] || first=$no_launcher
            [ "$third" = 'KVT deletion...Failed.' ] ||
                third='KVT deletion...Skipped. (KVT was not created on this machine)'
            expect_lines "$first" "$shell_line" "$third" ;;
        *) expect_lines "$no_launcher" "$shell_line" 'KVT deletion...Skipped. (KVT was not created on this machine)' ;;
    esac
    [ "$(tail -2 "$work/console")" = "$reboot_offer" ] || { fail "the run does not end with the reboot offer"; tail -5 "$work/console" >&2; }
    # WZT_KEEP_DISKS=FOLDER keeps each machine (FOLDER/<machine>/before)
    # and its disks as the run left them (FOLDER/<machine>/after).
    if [ -n "${WZT_KEEP_DISKS:-}" ]; then
        mkdir -p "$WZT_KEEP_DISKS/$1/after" && cp -r --sparse=always "$folder" "$WZT_KEEP_DISKS/$1/before" &&
            cp --sparse=always "$c"/demo/disks/* "$WZT_KEEP_DISKS/$1/after/"
    fi
    if ! python3 "$here/demo/machines.py" judge "$folder" "$c/demo/disks" > "$work/judge" 2>&1; then
        fail "the disks are not as the run must leave them"; cat "$work/judge" >&2
    else
        sed "s/^/case $case: /" "$work/judge"
    fi
    # One row of the table: the machine, the outcome it must have, the verdict.
    printf '%s\t%s\t%s\n' "$case" "$2" "$([ $status = 0 ] && echo passed || echo FAILED)" >> "$work/rows"
    [ $failed_before = 0 ] || status=1
}

# WZT_DISK_CASES: a regular expression choosing cases by name (all by default).
for entry in \
    "case_own_entries_only:own entries only" \
    "case_an_empty_root:an empty root" \
    "case_an_extra_file:an extra file" \
    "case_meta_in_capitals:.META in capitals" \
    "case_keep_kvt:--keep-kvt" \
    "case_no_raw_disk_library:no raw-disk library" \
    "case_no_hidden_partition:no hidden partition" \
    "case_a_failing_table_write:a failing table write" \
    "case_activated_launcher:an activated launcher" \
    ; do
    case=${entry#*:}
    [[ "$case" =~ ${WZT_DISK_CASES:-.} ]] || continue
    "${entry%%:*}"
done
# The machines' names are known once they are built: the list is the
# builder's.
if build_machines; then
    while IFS=$'\t' read -r -u 3 folder outcome name; do
        case=$name
        [[ "$case" =~ ${WZT_DISK_CASES:-.} ]] || continue
        machine_case "$folder" "$outcome"
    done 3< "$work/machines/machines.txt"
else
    case="the table of machines"; fail "the machines could not be built"
fi

if [ -s "$work/rows" ]; then
    echo "--- the table of machines: machine | outcome | verdict"
    awk -F'\t' '{printf "%-88s %-8s %s\n", $1, $2, $3}' "$work/rows"
fi
[ $status -eq 0 ] && echo "all disk-step cases passed"
exit $status
