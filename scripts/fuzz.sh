#!/usr/bin/env bash
# Long fuzzing campaigns (CI runs each fuzzer's short test only).  Builds the
# fuzzers through their tests' own scripts in the sanitized native tree, runs
# each named target for N minutes over the seeds its test makes and over the
# corpus kept from the campaigns before (~/.cache/wzt-cleanup/fuzz/TARGET,
# where this one's new inputs go), then minimizes every crash, timeout, leak
# and out-of-memory it found, one input for each place in the code, and
# prints it with the command that reproduces it, on the project's own tool
# where one reads that input.  Ends with a table: target, minutes,
# executions, coverage (cov/ft) at the end, faults found.  Exits 1 when a
# fault was found.
#
#   scripts/fuzz.sh [--minutes N] [--jobs N] [--build DIR] TARGET...|all
#   scripts/fuzz.sh [--build DIR] --report CAMPAIGN_DIR   the report of a campaign again
#   scripts/fuzz.sh --list
#
#   --minutes N   each target's time (default 10)
#   --jobs N      targets fuzzed at once (default: one per processor; on a
#                 shared machine give fewer, and run the script at a low
#                 priority: nice -n 19 scripts/fuzz.sh ...)
#   --build DIR   the native tree (default build/native, configured as
#                 scripts/test.sh does when missing)
# The campaign's folder (logs, artifacts, minimized inputs) is printed first;
# it lies in the tree, fuzz-campaign/<date>.
#
# Each target runs in libFuzzer's fork mode with crashes, timeouts and
# out-of-memory ignored, so that one fault does not end its campaign; a
# target whose test gives no per-input time limit gets one of 20 seconds.
set -euo pipefail
# The whole script is one block, read before any of it runs: an edit of this
# file during a campaign of hours leaves the running one as it was.
{
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/tests/support/fuzz_build.sh"

# target, CTest row whose script builds its fuzzer and makes its seeds
table=(
    fat_mount fsdriver_fuzz_fat_mount
    ext_mount fsdriver_fuzz_ext_mount
    ext_journal fsdriver_fuzz_ext_mount
    ntfs_mount fsdriver_fuzz_ntfs_mount
    hfs_mount fsdriver_fuzz_hfs_mount
    mbr_reader fdisk_fuzz_mbr_reader
    gpt_reader fdisk_fuzz_gpt_reader
    ldm_scan fdisk_fuzz_ldm_scan
    ldm_edit fdisk_fuzz_ldm_edit
    ldm_record fdisk_fuzz_ldm_record
    ldm_winsync fdisk_fuzz_ldm_winsync
    scanner engine_fuzz_scanner
    volume_block engine_fuzz_volume_block
    resizer resizer_fuzz_processors
    resizer_ntfs resizer_fuzz_ntfs
    fs_detection resizer_fuzz_fs_detection
    lznt1 resizer_fuzz_lznt1
    hive config_fuzz_hive
    zip config_fuzz_zip
    bxml config_fuzz_bxml
    xml config_fuzz_xml
    bcd os_inspection_fuzz_bcd
    bootini os_inspection_fuzz_bootini
    names os_inspection_fuzz_names
    pe_version os_inspection_fuzz_pe_version
    grub_stages os_inspection_fuzz_grub_stages
    grub_menu loader_fuzz_grub_menu
    pe_machine loader_fuzz_pe_machine
    gzip_appender loader_fuzz_gzip_appender
    loader_dir loader_fuzz_loader_dir
    object_path da_api_fuzz_object_path
    mover_list da_api_fuzz_mover_list
    products builder_fuzz_products
    backup_stream file_fuzz_backup_stream
    state_script operations_fuzz_state_script
)
declare -A row_of=()
names=()
for ((i = 0; i < ${#table[@]}; i += 2)); do
    row_of[${table[i]}]=${table[i + 1]}
    names+=("${table[i]}")
done

minutes=10 jobs=$(nproc) build=$root/build/native report_only=
targets=()
while [ $# -gt 0 ]; do
    case $1 in
    --minutes) minutes=$2; shift 2 ;;
    --jobs) jobs=$2; shift 2 ;;
    --build) build=$(mkdir -p "$2" && cd "$2" && pwd); shift 2 ;;
    --list) printf '%s\n' "${names[@]}"; exit 0 ;;
    --report) report_only=$(cd "$2" && pwd); shift 2 ;;
    all) targets+=("${names[@]}"); shift ;;
    -*) echo "unknown option $1" >&2; exit 2 ;;
    *)
        [ -n "${row_of[$1]+set}" ] || { echo "unknown target $1 (--list names them)" >&2; exit 2; }
        targets+=("$1"); shift ;;
    esac
done
if [ -n "$report_only" ]; then
    for t in "${names[@]}"; do [ -f "$report_only/$t/run.log" ] && targets+=("$t"); done
    [ -f "$report_only/minutes" ] && minutes=$(cat "$report_only/minutes")
fi
[ ${#targets[@]} -gt 0 ] || { echo "usage: scripts/fuzz.sh [--minutes N] [--jobs N] [--build DIR] TARGET...|all" >&2; exit 2; }
case $minutes in ''|*[!0-9]*) echo "--minutes takes whole minutes" >&2; exit 2 ;; esac
export PATH="$PATH:/usr/sbin:/sbin" TMPDIR=${TMPDIR:-/tmp}
# Each fuzzer's build compiles one source at a time: several build at once.
export WZT_FUZZ_JOBS=${WZT_FUZZ_JOBS:-1}

# The tree and the tools the seeds and the reproductions need.
if [ ! -f "$build/build.ninja" ]; then
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_FLAGS_DEBUG=-g1 \
        -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DWZT_LIBRARY_FLAGS=-Og >/dev/null
fi
tools=()
for tool in fsdrv ntfs_fixture fdisk_driver rsz; do
    ninja -C "$build" -t query "$tool" >/dev/null 2>&1 && tools+=("$tool")
done
cmake --build "$build" -j "$jobs" --target "${tools[@]}" >/dev/null

campaign=${report_only:-$build/fuzz-campaign/$(date +%Y%m%d-%H%M%S)}
mkdir -p "$campaign/plans" "$campaign/prepare"
echo "campaign: $campaign"
cache=${XDG_CACHE_HOME:-$HOME/.cache}/wzt-cleanup/fuzz

# Runs at most `jobs` of the queued commands at once.
running=0
queue() {
    while [ "$running" -ge "$jobs" ]; do wait -n || true; running=$((running - 1)); done
    "$@" &
    running=$((running + 1))
}
drain() {
    while [ "$running" -gt 0 ]; do wait -n || true; running=$((running - 1)); done
}

# The plan's fuzzer and options as one command line (for the reproductions).
plan_command() {
    local plan=$1
    shift
    (
        source "$plan"
        printf 'cd %q && ' "$plan_dir"
        [ ${#plan_env[@]} -gt 0 ] && printf 'env %s' "$(printf '%q ' "${plan_env[@]}")"
        printf '%q ' "$plan_fuzzer" "${plan_options[@]}" "$@"
    )
}

# The per-input time limit a plan's options lack (none when they give one).
time_limit() {
    (
        source "$1"
        for option in ${plan_options[@]+"${plan_options[@]}"}; do [[ $option == -timeout=* ]] && exit 0; done
        echo -timeout=20
    )
}

if [ -z "$report_only" ]; then
echo "$minutes" > "$campaign/minutes"
# The rows' commands as CTest has them, one row a line: name, command,
# folder, environment (each shell-quoted), and the set-up rows it needs (a
# row that runs a fuzzer built by a set-up row has its command only once that
# row has run).
describe_rows() {
    local regex
    regex="^($(printf '%s\n' "$@" | sort -u | paste -sd '|'))\$"
    ctest --test-dir "$build" --show-only=json-v1 -R "$regex" | python3 -c '
import json, shlex, sys
tests = json.load(sys.stdin)["tests"]
props = [{x["name"]: x["value"] for x in t.get("properties", [])} for t in tests]
for t, p in zip(tests, props):
    if p.get("FIXTURES_SETUP"):
        continue
    setups = [u["name"] for u, q in zip(tests, props) if set(q.get("FIXTURES_SETUP", [])) & set(p.get("FIXTURES_REQUIRED", []))]
    print("\x1f".join([t["name"], shlex.join(t.get("command", [])), p.get("WORKING_DIRECTORY", "."),
                     shlex.join(p.get("ENVIRONMENT", [])), " ".join(setups)]))
for t, p in zip(tests, props):
    if p.get("FIXTURES_SETUP"):
        print("\x1f".join(["setup:" + t["name"], shlex.join(t["command"]), p.get("WORKING_DIRECTORY", "."),
                         shlex.join(p.get("ENVIRONMENT", [])), ""]))'
}
rows=()
for t in "${targets[@]}"; do rows+=("${row_of[$t]}"); done
row_info=$campaign/rows.txt
describe_rows "${rows[@]}" > "$row_info"

# A row's script run in plan mode builds its fuzzers, makes their seeds and
# writes their plans instead of running them; a set-up row builds the
# fuzzers the rows that need it run directly.
prepare_row() {
    local name=$1 command=$2 dir=$3 environment=$4
    (
        cd "$dir"
        eval "env $environment WZT_FUZZ_PLAN=$(printf %q "$campaign/plans") $command"
    ) > "$campaign/prepare/$name.log" 2>&1 || { echo "FAIL: $name did not prepare:"; tail -30 "$campaign/prepare/$name.log"; return 1; }
}
echo "building the fuzzers and making the seeds"
while IFS=$'\x1f' read -r name command dir environment setups; do
    case $name in
    setup:*) queue prepare_row "${name#setup:}" "$command" "$dir" "$environment" ;;
    *) [ -z "$setups" ] && queue prepare_row "$name" "$command" "$dir" "$environment" ;;
    esac
done < "$row_info"
drain
# The rows that run a built fuzzer directly: the plan from their command.
direct=()
while IFS=$'\x1f' read -r name command dir environment setups; do
    [[ $name != setup:* ]] && [ -n "$setups" ] && direct+=("$name")
done < "$row_info"
if [ ${#direct[@]} -gt 0 ]; then
    describe_rows "${direct[@]}" | while IFS=$'\x1f' read -r name command dir environment setups; do
        [[ $name != setup:* ]] || continue
        eval "argv=($command)"
        eval "env_list=($environment)"
        for t in "${targets[@]}"; do
            [ "${row_of[$t]}" = "$name" ] || continue
            fuzz_plan "$campaign/plans/$t.plan" "$dir" ${env_list[@]+"${env_list[@]}"} "${argv[@]}"
        done
    done
fi



campaign_one() {
    local target=$1 plan=$campaign/plans/$1.plan
    [ -f "$plan" ] || { echo "FAIL: no plan for $target (see $campaign/prepare)"; return 1; }
    mkdir -p "$cache/$target" "$campaign/$target/artifacts"
    (
        source "$plan"
        cd "$plan_dir"
        env ${plan_env[@]+"${plan_env[@]}"} "$plan_fuzzer" ${plan_options[@]+"${plan_options[@]}"} $(time_limit "$plan") \
            -fork=1 -ignore_crashes=1 -ignore_timeouts=1 -ignore_ooms=1 -max_total_time=$((minutes * 60)) \
            -print_final_stats=1 -artifact_prefix="$campaign/$target/artifacts/" "$cache/$target" "${plan_corpora[@]}"
    ) > "$campaign/$target/run.log" 2>&1 || true
    echo "done: $target"
}
echo "fuzzing ${#targets[@]} targets for $minutes minutes each, $jobs at a time"
for t in "${targets[@]}"; do queue campaign_one "$t"; done
drain
fi

# Every artifact run once: its kind and the first frames of the project's
# code in its stack name the fault; the smallest input of each fault is
# minimized and printed.
signature() {   # signature LOG -> "kind | frame; frame"
    python3 - "$1" <<'PY'
import re, sys
text = open(sys.argv[1], errors='replace').read()
kind = 'unknown'
for pattern in (r'ERROR: AddressSanitizer: ([\w-]+)', r'ERROR: LeakSanitizer: (detected memory leaks)',
                r'ERROR: libFuzzer: (timeout)', r'ERROR: libFuzzer: (out-of-memory \(malloc)',
                r'ERROR: libFuzzer: (out-of-memory)', r'ERROR: libFuzzer: (deadly signal)',
                r'ERROR: UndefinedBehaviorSanitizer: ([\w-]+)', r'==\d+== ?ERROR: (\w+)'):
    m = re.search(pattern, text)
    if m:
        kind = m.group(1)
        break
frames = []
for m in re.finditer(r'^\s*#\d+ 0x[0-9a-f]+ in (.+?) (/\S+)$', text, re.M):
    function, place = m.groups()
    place = re.sub(r'.*/(src/)', r'\1', place)
    if not place.startswith('src/'):
        continue
    frames.append('%s %s' % (re.sub(r'\(.*', '', function), re.sub(r':\d+$', '', place)))
    if len(frames) == 3:
        break
print('%s | %s' % (kind, '; '.join(frames) if frames else '(no frame of the project)'))
PY
}

report=$campaign/report.txt
: > "$report"
faults_total=0
printf '%-14s %7s %12s %16s %6s\n' target minutes executions cov/ft faults > "$campaign/table.txt"
for target in "${targets[@]}"; do
    plan=$campaign/plans/$target.plan
    dir=$campaign/$target
    [ -f "$plan" ] && [ -f "$dir/run.log" ] || continue
    stats=$(grep -aE '^#[0-9]+: cov: ' "$dir/run.log" | tail -1 || true)
    executions=$(sed -E 's/^#([0-9]+):.*/\1/' <<< "$stats")
    coverage=$(sed -E 's/.* cov: ([0-9]+) ft: ([0-9]+).*/\1\/\2/' <<< "$stats")
    # The minutes it ran (a campaign stopped early ran fewer than planned).
    ran=$(sed -nE 's/.* time: ([0-9]+)s.*/\1/p' <<< "$stats")
    ran=${ran:+$((ran / 60))}
    mkdir -p "$dir/checked" "$dir/minimized"
    declare -A seen=()
    faults=0
    # Smallest first: the first input of each fault is the one minimized.
    # Of each kind the twelve smallest only: a campaign that keeps going
    # after a fault finds most faults many times, and a timeout takes its
    # whole limit to check.
    while IFS= read -r artifact; do
        [ -n "$artifact" ] || continue
        base=$(basename "$artifact")
        ( source "$plan"; cd "$plan_dir"
          timeout 300 env ${plan_env[@]+"${plan_env[@]}"} "$plan_fuzzer" ${plan_options[@]+"${plan_options[@]}"} \
              $(time_limit "$plan") -runs=1 "$artifact" ) > "$dir/checked/$base.log" 2>&1 && continue   # no longer fails
        sig=$(signature "$dir/checked/$base.log")
        [ -n "${seen[$sig]+set}" ] && continue
        seen[$sig]=1
        faults=$((faults + 1))
        minimized=$dir/minimized/$base
        ( source "$plan"; cd "$plan_dir"
          timeout 900 env ${plan_env[@]+"${plan_env[@]}"} "$plan_fuzzer" ${plan_options[@]+"${plan_options[@]}"} \
              $(time_limit "$plan") -minimize_crash=1 -max_total_time=300 -exact_artifact_path="$minimized" "$artifact" ) \
            > "$dir/minimized/$base.log" 2>&1 || true
        # The minimization takes any fault on the way: the input it ends
        # with must still show this one.
        if [ -s "$minimized" ]; then
            ( source "$plan"; cd "$plan_dir"
              timeout 300 env ${plan_env[@]+"${plan_env[@]}"} "$plan_fuzzer" ${plan_options[@]+"${plan_options[@]}"} \
                  $(time_limit "$plan") -runs=1 "$minimized" ) > "$minimized.check" 2>&1 || true
            [ "$(signature "$minimized.check")" = "$sig" ] || rm -f "$minimized"
        fi
        [ -s "$minimized" ] || cp "$artifact" "$minimized"
        {
            echo "== $target: $sig"
            echo "   input: $minimized ($(stat -c %s "$minimized") bytes; first found as $base)"
            echo "   fuzzer: $(plan_command "$plan" -runs=1 "$minimized")"
            python3 "$root/tests/support/fuzz_repro.py" "$target" "$plan" "$minimized" "$build" "$dir/minimized" || true
        } >> "$report"
    done < <(for kind in crash timeout leak oom; do
                 find "$dir/artifacts" -type f -name "$kind-*" -printf '%s %p\n' 2>/dev/null | sort -n | head -12
             done | sort -n | cut -d' ' -f2-)
    unset seen
    faults_total=$((faults_total + faults))
    printf '%-14s %7s %12s %16s %6s\n' "$target" "${ran:-?}" "${executions:-?}" "${coverage:-?}" "$faults" >> "$campaign/table.txt"
done
cat "$report"
cat "$campaign/table.txt"
[ "$faults_total" = 0 ]
exit
}
