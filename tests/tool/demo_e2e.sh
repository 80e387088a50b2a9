#!/usr/bin/env bash
# The main job end to end: a cleanup run on the demonstration machine.
#   1. makes the machine (demo_machine.sh) in the fresh prefix;
#   2. runs "cleanup.exe --clean --quiet": its console output must equal
#      golden/demo_clean_quiet.out and the restart must have been requested;
#   3. no footprint item may be left and no unrelated item may be missing,
#      and the snapshot library's files are scheduled for deletion;
#   4. the stand-ins were asked exactly this: the setup components' argument
#      lines, the COM+ catalog calls and the SQL statements (only for the
#      local Windows-authentication connection strings);
#   5. no key appears under the product's registry branch (the media
#      builder's key among them: the run never reads the builder's values);
#      the whole registry (both views) and every file of drive C before the
#      product was seeded, before the run and after it: every difference
#      must be a footprint item or a documented side effect
#      (demo/side_effects.txt), and nothing of the product may be left;
#   6. a product database in use (the stand-in answers 3702) survives the
#      run with its connection string (demo/busy.txt);
#   7. once it is free, a second run drops it and finds nothing else:
#      golden/demo_second_run.out.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
wine=$WZT_WINE
log=$(mktemp -d)
trap 'rm -rf "$log"' EXIT

# snapshot <name>: both registry exports and the list of drive C into $log/<name>.
snapshot() {
    local dir="$log/$1" root winpath try rc
    mkdir -p "$dir"
    winpath="Z:$(tr '/' '\\' <<<"$dir")"
    for root in HKLM HKU; do
        # A reg whose start died before it ran (Wine under load) is tried
        # again, twice at most; an answer of reg's own ("reg: ...") stands.
        # Its words go into a file: a pipe would wait for the wineserver it
        # starts.
        for try in 1 2 3; do
            rc=0
            "$wine" reg export "$root" "$winpath\\$root.reg" /y > "$log/reg.out" 2>&1 || rc=$?
            [ $rc -eq 0 ] && break
            grep -q "reg: " "$log/reg.out" && break
        done
        [ $rc -eq 0 ] || { echo "reg export $root failed (exit $rc, try $try): $(cat "$log/reg.out")" >&2; exit 1; }
    done
    (cd "$WINEPREFIX" && find drive_c -printf '%y\t%s\t%p\n' | LC_ALL=C sort) > "$dir/files.txt"
}
export -f snapshot
export log wine
export WZT_DEMO_BASE_SNAPSHOT="snapshot base"

if ! "$here/demo_machine.sh" "$WZT_BUILD" > "$log/machine" 2>&1; then
    echo "the demonstration machine could not be made:" >&2
    cat "$log/machine" >&2
    exit 1
fi

export WINEDLLOVERRIDES="mscoree,mshtml=;netapi32=n;winemenubuilder.exe=d" WZT_TEST_NO_RESTART=1
status=0
compare() {   # <output> <golden name>; WZT_UPDATE_GOLDEN=1 rewrites the golden file
    if [ "${WZT_UPDATE_GOLDEN:-}" = 1 ]; then cp "$1" "$here/golden/$2"; fi
    if ! cmp -s "$1" "$here/golden/$2"; then
        echo "console output differs from golden/$2:" >&2
        diff <(tr -d '\r' < "$here/golden/$2") <(tr -d '\r' < "$1") >&2 || true
        status=1
    fi
}

# The machine's disks as the program's raw-disk library serves them: the
# probe, built with the program's start-up objects and run from a folder
# holding a decoy of the library, loads the product's copy and lists every
# drive and partition as sfdisk -J gives them for the images.
disks="$WINEPREFIX/drive_c/demo/disks"
frzlog="$WINEPREFIX/drive_c/demo/logs/frzcore.log"
(cd "$disks" && python3 "$here/demo/image_digest.py" disk*.img) > "$log/disks.before"
/usr/bin/python3 - "$disks" > "$log/probe.expected" <<'PY'
import glob, json, os, re, subprocess, sys
images = sorted(glob.glob(os.path.join(sys.argv[1], "disk*.img")), key=lambda p: int(re.search(r"(\d+)\.img$", p).group(1)))
print("load 0")
print(r"module C:\Program Files (x86)\Common Files\Corvane\FrzCore\frzcore.dll")
for number, image in enumerate(images, 1):
    print("disk %d %d" % (number, os.path.getsize(image) // 512))
for number, image in enumerate(images, 1):
    table = json.loads(subprocess.run(["sfdisk", "-J", image], check=True, capture_output=True).stdout)["partitiontable"]
    for p in table["partitions"]:
        if table["label"] == "dos" and int(p["type"], 16) in (0x05, 0x0F, 0x85):
            continue   # an extended container is a table, not a partition
        print("partition %d %d %d" % (number, p["start"], p["size"]))
print("unload 0")
PY
(cd "$WINEPREFIX/drive_c/demo/work" && "$wine" 'C:\cleanup\wzt_demo_disk_probe.exe' < /dev/null) | tr -d '\r' > "$log/probe.out" 2>&1 || true
# The engine lists a disk's own partitions first, then the core's GPT ones.
if ! cmp -s <(sort "$log/probe.expected") <(sort "$log/probe.out"); then
    echo "the disks the program sees differ from the images:" >&2
    diff "$log/probe.expected" "$log/probe.out" >&2 || true
    status=1
fi
if ! tr -d '\r' < "$frzlog" | grep -qxF 'loaded from C:\Program Files (x86)\Common Files\Corvane\FrzCore\frzcore.dll'; then
    echo "the raw-disk library was not loaded from the product's folder" >&2
    status=1
fi
(cd "$disks" && python3 "$here/demo/image_digest.py" disk*.img) > "$log/disks.probed"
if ! cmp -s "$log/disks.before" "$log/disks.probed"; then
    echo "listing the disks changed them" >&2; status=1
fi
"$here/demo/check_disks.sh" record "$disks" "$WINEPREFIX/disk-state"

"$wine" cmd /c set < /dev/null | tr -d '\r' > "$log/environment"
snapshot before
# Wine's registry trace of the run shows every key it opens or creates.
WINEDEBUG=+reg "$wine" 'C:\cleanup\cleanup.exe' --clean --quiet < /dev/null > "$log/run1" 2> "$log/run1.err"
snapshot after
compare "$log/run1" demo_clean_quiet.out
# The launcher activated on disk 0 is deactivated, whatever the golden file says.
if [ "$(head -n 1 "$log/run1" | tr -d '\r')" != "Deactivating Corvane Bootwick...Success." ]; then
    echo "the recovery launcher was not deactivated: $(head -n 1 "$log/run1")" >&2
    status=1
fi
if ! grep -q '^restart requested (force 1)' "$log/run1.err"; then
    echo "the quiet run did not request the restart" >&2
    status=1
fi

# The run never reads the media builder's registry values (such a read
# creates the builder's key when it is missing): no registry call of the run
# names the builder's key, and no key appears under the product's branch,
# in either view.
if grep -ai 'MediaBuilder' "$log/run1.err" > "$log/builder-key"; then
    echo "the run reached the media builder's key:" >&2; head -5 "$log/builder-key" >&2; status=1
fi
keys() { iconv -f utf-16 -t utf-8 "$log/$1/HKLM.reg" | tr -d '\r' | grep '^\[' | LC_ALL=C sort; }
if comm -13 <(keys before) <(keys after) | grep -Ei '^\[HKEY_LOCAL_MACHINE\\Software\\(Wow6432Node\\)?Corvane(\\|\])' \
        > "$log/new-keys"; then
    echo "the run created keys under the product's branch:" >&2; cat "$log/new-keys" >&2; status=1
fi
for view in /reg:32 /reg:64; do
    if "$wine" reg query 'HKLM\Software\Corvane\Stowline\MediaBuilder' $view > /dev/null 2>&1; then
        echo "the run created the media builder's key ($view)" >&2; status=1
    fi
done

# The disks after the run: the hidden partition gone, the boot code and the
# installation's hives as before the launcher's activation (its entries
# gone, every other value kept) and nothing else of them changed; no decoy
# of the raw-disk library was ever loaded.
if ! "$here/demo/check_disks.sh" compare "$disks" "$WINEPREFIX/disk-state" > "$log/disk-report"; then
    echo "the disks are not as the run must leave them:" >&2; cat "$log/disk-report" >&2; status=1
fi
(cd "$disks" && python3 "$here/demo/image_digest.py" disk*.img) > "$log/disks.after"
if grep -q DECOY "$frzlog"; then
    echo "a decoy of the raw-disk library was loaded:" >&2; grep DECOY "$frzlog" >&2; status=1
fi

helper='C:\cleanup\wzt_demo_helper.exe'
if ! "$wine" "$helper" check 'C:\demo\footprint.txt' gone > "$log/left" 2>&1; then
    echo "footprint left behind:" >&2; cat "$log/left" >&2; status=1
fi
if ! "$wine" "$helper" check 'C:\demo\unrelated.txt' present > "$log/missing" 2>&1; then
    echo "unrelated items removed:" >&2; cat "$log/missing" >&2; status=1
fi
if ! "$wine" "$helper" check 'C:\demo\scheduled.txt' present > "$log/unscheduled" 2>&1; then
    echo "not scheduled for deletion at restart:" >&2; cat "$log/unscheduled" >&2; status=1
fi

# The stand-ins' logs, line for line.
logs="$WINEPREFIX/drive_c/demo/logs"
expect_log() {   # <log name> <expected lines...>
    local name=$1
    shift
    printf '%s\n' "$@" > "$log/$name.expected"
    tr -d '\r' < "$logs/$name.log" > "$log/$name.actual" 2>/dev/null || : > "$log/$name.actual"
    if ! cmp -s "$log/$name.expected" "$log/$name.actual"; then
        echo "the $name stand-in was asked otherwise than expected:" >&2
        diff "$log/$name.expected" "$log/$name.actual" >&2 || true
        status=1
    fi
}
# The INF copies go to the temporary folder of the program's user.
temp=$("$wine" cmd /c 'echo %TEMP%' < /dev/null | tr -d '\r')
temp=${temp%\\}
expect_log halvex \
    "halvexapp /uninstall: /descr:\"Corvane Backup Archive Explorer\" /instance:0 /inf-name:\"$temp\\pvmounter_nt2kdel.inf\" " \
    "UninstallDriver descr=(null) instance=0 inf=\"$temp\\frzman_nt2kdel.inf\" log=0"
# The unrelated application comes first in the catalog.
expect_log complus "GetCollection Applications" "Populate" "Remove 1" "SaveChanges 1"
# Each local string with Windows authentication once, in sorted order; the
# remote and the SQL Server login strings are not opened.
expect_log sql \
    'OPEN Provider=SQLOLEDB;Data Source=(local)\DVQ;Initial Catalog=DVQ;Integrated Security=SSPI;' \
    'EXEC USE [master]' \
    'EXEC DROP DATABASE [DVQ]' \
    'OPEN Provider=SQLOLEDB;Data Source=.;Initial Catalog=DvqBusy;Integrated Security=SSPI;' \
    'EXEC USE [master]' \
    'EXEC DROP DATABASE [DvqBusy]' \
    'OPEN Provider=SQLOLEDB;Data Source=.;Initial Catalog=DvqReports;Integrated Security=SSPI;' \
    'EXEC USE [master]' \
    'EXEC DROP DATABASE [DvqReports]'

# Whatever the run changed is a footprint item or a documented side effect;
# the busy database's items are neither, so they must be unchanged.
lists="$WINEPREFIX/drive_c/demo"
if ! python3 "$here/demo/snapshot_diff.py" "$log/before" "$log/after" "$log/environment" \
        "$lists/footprint.txt" "$here/demo/side_effects.txt" > "$log/changes"; then
    echo "the run changed more than the footprint and its documented side effects:" >&2
    cat "$log/changes" >&2
    status=1
fi
# Against the machine before the product's items came: only the product's
# installer records (seeded by its package) may differ, beside the side
# effects and the busy database the run could not drop.
if ! python3 "$here/demo/snapshot_diff.py" "$log/base" "$log/after" "$log/environment" \
        "$lists/footprint.txt" "$here/demo/side_effects.txt" --remaining "$lists/busy.txt" > "$log/residue"; then
    echo "the machine differs from before the product came:" >&2
    cat "$log/residue" >&2
    status=1
fi
if ! "$wine" "$helper" check 'C:\demo\busy.txt' present > "$log/busy" 2>&1; then
    echo "the database in use or its connection string did not survive:" >&2; cat "$log/busy" >&2; status=1
fi

# The database is free now: the second run finds its connection string,
# drops it and removes the key.
"$wine" reg add 'HKLM\Software\WztStandins\SqlServer\Databases\DvqBusy' /v InUse /t REG_DWORD /d 0 /f /reg:64 \
    > /dev/null
: > "$logs/sql.log"
"$wine" 'C:\cleanup\cleanup.exe' --clean --quiet < /dev/null > "$log/run2" 2> /dev/null
compare "$log/run2" demo_second_run.out
(cd "$disks" && python3 "$here/demo/image_digest.py" disk*.img) > "$log/disks.after2"
if ! cmp -s "$log/disks.after" "$log/disks.after2"; then
    echo "the second run changed the disks" >&2; status=1
fi
expect_log sql \
    'OPEN Provider=SQLOLEDB;Data Source=.;Initial Catalog=DvqBusy;Integrated Security=SSPI;' \
    'EXEC USE [master]' \
    'EXEC DROP DATABASE [DvqBusy]'
if ! "$wine" "$helper" check 'C:\demo\busy.txt' gone > "$log/busy2" 2>&1; then
    echo "the freed database or its connection string is still there:" >&2; cat "$log/busy2" >&2; status=1
fi
snapshot after2
if ! python3 "$here/demo/snapshot_diff.py" "$log/base" "$log/after2" "$log/environment" \
        "$lists/footprint.txt" "$here/demo/side_effects.txt" > "$log/residue2"; then
    echo "after the second run the machine differs from before the product came:" >&2
    cat "$log/residue2" >&2
    status=1
fi
exit $status
