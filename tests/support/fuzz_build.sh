# The compile and link steps of the libFuzzer targets, sourced by every
# fuzzer script.
#
#   fuzz_setup CXX SOURCE_DIR WORK_DIR
#       Flags, object folder and compiler of the scripts that follow.
#   fuzz_generated DIR
#       Adds a folder of generated headers (made by nasm and the like) to the
#       include path.  Call before fuzz_compile.
#   fuzz_compile SOURCE...
#       Compiles the sources and leaves, in the sources' order, the path of
#       the object that holds each in fuzz_objects.  The sources of one folder
#       are compiled together, as one unit that includes them (their shared
#       headers are parsed once); a fuzzer's own source, which defines the
#       fuzzing entry, is compiled alone.  Sources of a unit therefore share
#       an object path: fuzz_link and fuzz_link_needed take each object
#       once.  A unit that does not compile (names local to two of its files
#       clash) is compiled file by file instead.  WZT_FUZZ_UNITY=0 compiles
#       every source alone; WZT_FUZZ_JOBS caps the compiles run at once
#       (default: one per processor).
#   fuzz_link OUTPUT INPUT...
#       Links objects, archives and libraries with libFuzzer's main.
#
# Every fuzzer compiles with the same flags, so the objects go to one folder
# shared by all fuzzers of the build tree (<build>/fuzz-objects, found above
# WORK_DIR; WZT_FUZZ_OBJECTS overrides it): an object two fuzzers need is
# compiled once, and again only when its source or one of the headers it read
# is newer (as make does, from the compiler's dependency file).  The folder is
# keyed by a hash of the compiler and the flags.  An object that read a
# generated header goes to a subfolder keyed by the generated headers'
# content, so fuzzers whose generated headers differ never share it.
# Compiles go through ccache when it is there, and one object is compiled by
# one process at a time (flock): the others wait and take the result.  A
# unit's source lies in the store (unity/<folder>/<hash of its sources>.cpp)
# and includes its sources by paths relative to itself, so that a clone
# elsewhere compiles the same text.

# Line tables only: a crash's stack names functions, files and lines, and the
# fuzzers compile a tenth faster than with full debug information.  Without
# optimization: the engine's larger sources compile with the fuzzer's and the
# sanitizers' instrumentation in half the time they take at -O1 (the small
# ones in about the same), and the tests' short runs spend more time
# compiling than fuzzing.  Undefined behaviour traps where it happens, as in
# the sanitized tree: libFuzzer reports the trap as a deadly signal with its
# stack and keeps the input, and the largest unit compiled a seventh faster
# than with UBSan's run-time records.
fuzz_common_flags=(-std=c++17 -O0 -gline-tables-only -fsanitize=fuzzer-no-link,address,undefined -fsanitize-trap=undefined -mcx16)

# This file's folder, which holds fuzz_needed.py.
FUZZ_TOOLS=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

fuzz_hash() { sha1sum | cut -c1-16; }

fuzz_setup() {
    FUZZ_CXX=$1
    FUZZ_SRC=$(cd "$2" && pwd -P)
    local work dir
    work=$(mkdir -p "$3" && cd "$3" && pwd -P)
    if [ -n "${WZT_FUZZ_OBJECTS:-}" ]; then
        FUZZ_STORE=$WZT_FUZZ_OBJECTS
    else
        dir=$work
        while [ "$dir" != / ] && [ ! -f "$dir/CMakeCache.txt" ]; do dir=$(dirname "$dir"); done
        [ "$dir" = / ] && dir=$work   # outside a build tree: a folder of this fuzzer's own
        FUZZ_STORE=$dir/fuzz-objects
    fi
    mkdir -p "$FUZZ_STORE"
    FUZZ_STORE=$(cd "$FUZZ_STORE" && pwd -P)
    FUZZ_FLAGS=$(printf '%s\n' "${fuzz_common_flags[@]}" "-I$FUZZ_SRC/src")
    FUZZ_KEY=$({ command -v "$FUZZ_CXX"; "$FUZZ_CXX" --version; printf '%s\n' "$FUZZ_FLAGS"
                 cat "$FUZZ_TOOLS/fuzz_std_headers.h"; } | fuzz_hash)
    FUZZ_GENERATED=   # content hash of the generated headers, empty without any
    FUZZ_CCACHE=$(command -v ccache || true)
    fuzz_std_pch || return 1
    export FUZZ_CXX FUZZ_SRC FUZZ_STORE FUZZ_FLAGS FUZZ_KEY FUZZ_GENERATED FUZZ_CCACHE FUZZ_PCH
}

# The standard headers most sources read (fuzz_std_headers.h), precompiled
# once per object folder with the fuzzers' flags: every compile reads them
# from FUZZ_PCH instead of parsing them again, a second or so of each of the
# some 190 compiles of a build from an empty folder.  The headers' list is in
# the folder's key; a header it read whose time has changed since (an
# upgraded compiler or C library, whose package may give its files times
# older than the precompiled file) makes it again, as the compiler refuses
# it then.
fuzz_std_pch_stamps() { stat -c '%Y %s %n' -- "$@" 2>&1; }
fuzz_std_pch_fresh() {
    local deps
    [ -f "$FUZZ_PCH" ] && [ -f "$FUZZ_PCH.deps" ] && [ -f "$FUZZ_PCH.stamps" ] || return 1
    mapfile -t deps < "$FUZZ_PCH.deps"
    [ ${#deps[@]} -gt 0 ] && [ "$(fuzz_std_pch_stamps "${deps[@]}")" = "$(cat "$FUZZ_PCH.stamps")" ]
}
fuzz_std_pch() {
    FUZZ_PCH=$FUZZ_STORE/$FUZZ_KEY/std-headers.pch
    fuzz_std_pch_fresh && return 0
    local flags
    mapfile -t flags <<< "$FUZZ_FLAGS"
    mkdir -p "$FUZZ_STORE/$FUZZ_KEY"
    (
        flock 9
        fuzz_std_pch_fresh && exit 0
        tmp=$FUZZ_PCH.tmp$$
        if "$FUZZ_CXX" "${flags[@]}" -x c++-header "$FUZZ_TOOLS/fuzz_std_headers.h" -MD -MF "$tmp.d" -o "$tmp"; then
            fuzz_deps_list "$tmp.d" > "$tmp.deps" && rm -f "$tmp.d" &&
                mapfile -t deps < "$tmp.deps" && fuzz_std_pch_stamps "${deps[@]}" > "$tmp.stamps" &&
                mv -f "$tmp" "$FUZZ_PCH" && mv -f "$tmp.deps" "$FUZZ_PCH.deps" &&
                mv -f "$tmp.stamps" "$FUZZ_PCH.stamps" && exit 0
        fi
        rm -f "$tmp" "$tmp.d" "$tmp.deps" "$tmp.stamps"
        echo "FAIL: cannot precompile the standard headers" >&2
        exit 1
    ) 9> "$FUZZ_PCH.lock"
}

fuzz_generated() {
    local dir=$1 hash tmp
    hash=$({ printf '%s\n' "$FUZZ_GENERATED"; cd "$dir" && find . -type f | LC_ALL=C sort | xargs -r sha1sum; } | fuzz_hash)
    # A copy named by its content: its headers' times never change, and a
    # fuzzer whose headers differ reads another copy.
    if [ ! -d "$FUZZ_STORE/include/$hash" ]; then
        mkdir -p "$FUZZ_STORE/include"
        tmp=$(mktemp -d "$FUZZ_STORE/include/.new.XXXXXX")
        cp -R "$dir/." "$tmp/"
        mv -T "$tmp" "$FUZZ_STORE/include/$hash" 2>/dev/null || rm -rf "$tmp"
    fi
    FUZZ_GENERATED=$hash
    FUZZ_FLAGS=$(printf '%s\n' "$FUZZ_FLAGS" "-I$FUZZ_STORE/include/$hash")
    export FUZZ_GENERATED FUZZ_FLAGS
}

# The path of a source (or of a unit's source in the store) below the
# object folder.
fuzz_rel() {
    case "$1" in
        "$FUZZ_STORE"/unity/*) echo "unity/${1#"$FUZZ_STORE"/unity/}" ;;
        "$FUZZ_SRC"/*) echo "${1#"$FUZZ_SRC"/}" ;;
        *) return 1 ;;
    esac
}

# The compiler's dependency file as absolute paths, one a line (ccache may
# write paths relative to the source root, the folder compiles run in).
# One realpath for the whole list: a process per header cost some 3,000
# processes in a cold run of the fuzzers.
fuzz_deps_list() {
    local path paths=()
    while IFS= read -r path; do
        [ -n "$path" ] || continue
        case "$path" in /*) ;; *) path=$FUZZ_SRC/$path ;; esac
        paths+=("$path")
    done < <(sed -e 's/\\$//' -e 's/^[^:]*://' "$1" | tr ' ' '\n')
    [ ${#paths[@]} -eq 0 ] || realpath -m -- "${paths[@]}"
}

# Brings the object of one source up to date (run by xargs, one source each).
fuzz_compile_one() {
    local source=$1 rel plain target tmp flags
    rel=$(fuzz_rel "$source") || { echo "FAIL: $source is outside $FUZZ_SRC" >&2; return 1; }
    plain=$FUZZ_STORE/$FUZZ_KEY/$rel.o
    mkdir -p "$(dirname "$plain")"
    exec 9> "$plain.lock"
    flock 9
    fuzz_query "$source" || return 1
    target=${fuzz_paths[0]}
    [ "${fuzz_fresh[0]}" = 1 ] && return 0
    mapfile -t flags <<< "$FUZZ_FLAGS"
    mkdir -p "$(dirname "$target")"
    tmp=$target.tmp$$
    cd "$FUZZ_SRC"
    # ccache takes a compile that reads a precompiled header only with
    # these sloppinesses (the header's own macros and times).
    if ! CCACHE_BASEDIR=$FUZZ_SRC CCACHE_NOHASHDIR=1 CCACHE_SLOPPINESS=pch_defines,time_macros \
            $FUZZ_CCACHE "$FUZZ_CXX" "${flags[@]}" -include-pch "$FUZZ_PCH" \
            -MMD -MF "$tmp.d" -c "$source" -o "$tmp.o" > "$tmp.log" 2>&1; then
        cat "$tmp.log" >&2
        rm -f "$tmp.o" "$tmp.d" "$tmp.log"
        return 1
    fi
    cat "$tmp.log" >&2
    fuzz_deps_list "$tmp.d" > "$tmp.deps"
    rm -f "$tmp.log" "$tmp.d"
    if [ "$target" = "$plain" ] && grep -qF "$FUZZ_STORE/include/" "$tmp.deps"; then
        # It read generated headers: its object belongs to their content.  The
        # plain list stays, without an object, to say so.
        rm -f "$plain"
        mv -f "$tmp.deps" "$plain.deps"
        fuzz_query "$source" || return 1
        target=${fuzz_paths[0]}
        mkdir -p "$(dirname "$target")"
        cp "$plain.deps" "$target.deps"
    else
        mv -f "$tmp.deps" "$target.deps"
    fi
    mv -f "$tmp.o" "$target"
}

# The unit's source of a folder's sources (made once: its name is the hash of
# what it includes); prints its path.
fuzz_unit() {
    local dir=$1 name unit tmp f
    shift
    name=$(printf '%s\n' "${@#"$FUZZ_SRC"/}" | fuzz_hash)
    unit=$FUZZ_STORE/unity/${dir#"$FUZZ_SRC"/}/$name.cpp
    if [ ! -f "$unit" ]; then
        mkdir -p "$(dirname "$unit")"
        tmp=$(mktemp "$unit.XXXXXX")
        {
            printf '// The sources of %s that one fuzzer build links, compiled as one unit.\n' "${dir#"$FUZZ_SRC"/}"
            for f in "$@"; do
                # Each source names its own raise-site identifier.
                printf '#undef WZT_SOURCE_ID\n#include "%s"\n' "$(realpath -m --relative-to="$(dirname "$unit")" "$f")"
            done
        } > "$tmp"
        mv -f "$tmp" "$unit"
    fi
    echo "$unit"
}

# The objects of the given sources or units and whether each is up to date,
# in fuzz_paths and fuzz_fresh (1 or 0), in the order given.  A source's
# object is the plain one, or the one keyed by the generated headers when
# the source read them the last time it was compiled; it is up to date when
# it is there and newer than every file its ".deps" list names.  One
# process (fuzz_objects.py) answers for all of them: a fuzzer's build asks
# for every source it links, most of them compiled long before.
fuzz_query() {
    local line
    fuzz_paths=() fuzz_fresh=()
    [ $# -gt 0 ] || return 0
    while IFS= read -r line; do
        fuzz_fresh+=("${line%% *}")
        fuzz_paths+=("${line#* }")
    done < <(python3 "$FUZZ_TOOLS/fuzz_objects.py" "$FUZZ_STORE" "$FUZZ_KEY" "$FUZZ_GENERATED" "$FUZZ_SRC" "$@")
    [ ${#fuzz_paths[@]} -eq $# ] || { echo "FAIL: fuzz_objects.py answered ${#fuzz_paths[@]} of $# sources" >&2; return 1; }
}

# Compiles the given sources or units, each alone, in parallel: as many at
# a time as WZT_FUZZ_JOBS says, or as there are processors.
fuzz_compile_each() {
    printf '%s\0' "$@" | xargs -0 -r -n 1 -P "${WZT_FUZZ_JOBS:-$(nproc)}" \
        bash -c 'source "$0"; set -euo pipefail; fuzz_compile_one "$1"' "${BASH_SOURCE[0]}"
}

fuzz_compile() {
    local f dir unit units=() alone=() dirs=() group=()
    local -A unit_of=() members=() entry=()
    # The sources that define the fuzzing entry, found by one grep.
    if [ "${WZT_FUZZ_UNITY:-1}" != 0 ] && [ $# -gt 0 ]; then
        while IFS= read -r f; do entry[$f]=1; done < <(grep -l LLVMFuzzerTestOneInput "$@")
    fi
    for f in "$@"; do
        if [ "${WZT_FUZZ_UNITY:-1}" = 0 ] || [ -n "${entry[$f]+set}" ]; then
            alone+=("$f")
        else
            dir=${f%/*}
            [ -n "${members[$dir]+set}" ] || dirs+=("$dir")
            members[$dir]+="$f"$'\n'
        fi
    done
    for dir in "${dirs[@]}"; do
        mapfile -t group < <(printf '%s' "${members[$dir]}" | LC_ALL=C sort -u)
        if [ "${#group[@]}" -eq 1 ]; then
            alone+=("${group[0]}")
            continue
        fi
        unit=$(fuzz_unit "$dir" "${group[@]}")
        units+=("$unit")
        for f in "${group[@]}"; do unit_of[$f]=$unit; done
    done
    # Only what is not up to date is compiled (each compile checks again,
    # under its lock, as another fuzzer's build may be making it).
    local items=("${alone[@]}" "${units[@]}") stale=() redo=() missing=0 i g
    local -A path_of=() is_unit=()
    for unit in "${units[@]}"; do is_unit[$unit]=1; done
    fuzz_query "${items[@]}" || return 1
    for i in "${!items[@]}"; do
        if [ "${fuzz_fresh[$i]}" = 1 ]; then path_of[${items[$i]}]=${fuzz_paths[$i]}; else stale+=("${items[$i]}"); fi
    done
    if [ ${#stale[@]} -gt 0 ]; then
        fuzz_compile_each "${stale[@]}" || true
        fuzz_query "${stale[@]}" || return 1
        for i in "${!stale[@]}"; do
            f=${stale[$i]}
            if [ "${fuzz_fresh[$i]}" = 1 ]; then
                path_of[$f]=${fuzz_paths[$i]}
            elif [ -z "${is_unit[$f]+set}" ]; then
                redo+=("$f")   # compiled again below: its errors stand
            else
                # A unit that failed: its sources alone (their errors, if
                # any, stand).  Compiled alone, a folder's sources cost
                # several times as much, so under CI a folder that does not
                # compile as one unit fails the build: names local to a file
                # must stay unique within its folder (the errors above name
                # the clash).
                if [ "${CI:-}" = true ]; then
                    echo "error: ${f#"$FUZZ_STORE"/} does not compile as one unit: rename the clashing names above" >&2
                    return 1
                fi
                echo "note: ${f#"$FUZZ_STORE"/} does not compile as one unit; its sources are compiled alone" >&2
                for g in "${!unit_of[@]}"; do
                    [ "${unit_of[$g]}" = "$f" ] && { unset "unit_of[$g]"; redo+=("$g"); }
                done
            fi
        done
    fi
    if [ ${#redo[@]} -gt 0 ]; then
        fuzz_compile_each "${redo[@]}" || missing=1
        fuzz_query "${redo[@]}" || return 1
        for i in "${!redo[@]}"; do path_of[${redo[$i]}]=${fuzz_paths[$i]}; done
    fi
    fuzz_objects=()
    for f in "$@"; do
        if [ -n "${unit_of[$f]+set}" ]; then fuzz_objects+=("${path_of[${unit_of[$f]}]}"); else fuzz_objects+=("${path_of[$f]}"); fi
    done
    for f in ${fuzz_objects[@]+"${fuzz_objects[@]}"}; do [ -f "$f" ] || missing=1; done
    return $missing
}

# fuzz_compile_alone SOURCE...
#   As fuzz_compile, every source alone: for fuzz_link_needed, whose archive
#   lets each link take only the objects it needs (a unit would bring its
#   folder's other files, and what they call, into every link).
fuzz_compile_alone() {
    WZT_FUZZ_UNITY=0 fuzz_compile "$@"
}

# Its arguments without repeats (the sources of one unit share an object).
fuzz_unique() {
    local -A seen=()
    local a
    fuzz_unique_args=()
    for a in "$@"; do
        [ -n "${seen[$a]+set}" ] && continue
        seen[$a]=1
        fuzz_unique_args+=("$a")
    done
}

# LLVM's linker where it is installed: it links a fuzzer (the code under test
# with the fuzzer's and the sanitizers' run-time) in a fraction of the time
# binutils' takes.  It prints every name a link misses, not only the first
# twenty: fuzz_link_needed reads them all.
fuzz_linker=()
command -v ld.lld >/dev/null 2>&1 && fuzz_linker=(-fuse-ld=lld -Wl,--error-limit=0)
# A name a link misses, as binutils' linker says it and as LLVM's does.
fuzz_missing_name="undefined reference to \`[^']*'|undefined symbol: .*"

fuzz_link() {
    local out=$1
    shift
    fuzz_unique "$@"
    "$FUZZ_CXX" -fsanitize=fuzzer,address,undefined ${fuzz_linker[@]+"${fuzz_linker[@]}"} "${fuzz_unique_args[@]}" -o "$out"
}

# fuzz_link_needed OUT_DIR SUFFIX NLIB SOURCE... -- TARGET... -- LINK_ARGS...
#   SOURCE... are NLIB library sources followed by one source per target.
#   Compiles the targets' sources, each alone, and links each target to
#   OUT_DIR/TARGET SUFFIX against a thin archive of library objects (the link
#   takes only what a target needs).  Only the library sources the links
#   need are compiled: a round links every target, asks fuzz_needed.py which
#   of the sources not yet compiled define what the links miss, compiles
#   those and links again.  When it names none while names are missing, every
#   source left is compiled (said on the error output); a link that misses
#   nothing a source could give, or fails otherwise, fails with its errors.
#   The archive keeps the sources' order.
fuzz_link_needed() {
    local dir=$1 suffix=$2 nlib=$3
    shift 3
    local all=() targets=()
    while [ $# -gt 0 ] && [ "$1" != "--" ]; do all+=("$1"); shift; done
    [ "${1:-}" = "--" ] && shift
    while [ $# -gt 0 ] && [ "$1" != "--" ]; do targets+=("$1"); shift; done
    [ "${1:-}" = "--" ] && shift
    local pending=("${all[@]:0:$nlib}") own=("${all[@]:$nlib}")
    [ ${#own[@]} -eq ${#targets[@]} ] || { echo "FAIL: ${#targets[@]} targets, ${#own[@]} sources" >&2; return 1; }
    fuzz_compile_alone "${own[@]}" || return 1
    local own_objects=("${fuzz_objects[@]}")
    local -A object_of=()
    local next=() left=() f i failed log=$dir/link-needed.log
    rm -rf "$dir/objs"
    while :; do
        if [ ${#next[@]} -gt 0 ]; then
            fuzz_compile_alone "${next[@]}" || return 1
            for i in "${!next[@]}"; do object_of[${next[$i]}]=${fuzz_objects[$i]}; done
        fi
        local objects=()
        for f in "${all[@]:0:$nlib}"; do [ -n "${object_of[$f]+set}" ] && objects+=("${object_of[$f]}"); done
        fuzz_unique "${objects[@]}"
        rm -f "$dir/libdeps.a"
        ar rcsT "$dir/libdeps.a" ${fuzz_unique_args[@]+"${fuzz_unique_args[@]}"}
        : > "$log"
        failed=0
        for i in "${!targets[@]}"; do
            fuzz_link "$dir/${targets[$i]}$suffix" "${own_objects[$i]}" "$dir/libdeps.a" "$@" 2>> "$log" || failed=1
        done
        [ $failed = 0 ] && return 0
        left=()
        for f in "${pending[@]}"; do [ -n "${object_of[$f]+set}" ] || left+=("$f"); done
        if ! grep -qE "$fuzz_missing_name" "$log" || [ ${#left[@]} -eq 0 ]; then
            cat "$log" >&2
            return 1
        fi
        python3 "$FUZZ_TOOLS/fuzz_needed.py" "$log" "${left[@]}" > "$dir/needed.txt" || return 1
        mapfile -t next < "$dir/needed.txt"
        if [ ${#next[@]} -eq 0 ]; then
            echo "note: no source left names what the links miss; compiling the ${#left[@]} left; missing:" >&2
            grep -oE "$fuzz_missing_name" "$log" | sort -u | head -5 >&2
            next=("${left[@]}")
        fi
    done
}

# The sources of the file-system drivers as the probe links them (every
# driver and the ext journal reader it calls), for the fuzzers that mount
# volumes; one line each, for `mapfile` or a loop.
fuzz_fsdriver_sources() {
    local src=$1
    ls "$src"/src/fsdriver/*.cpp "$src"/src/fsdriver/fat/*.cpp "$src"/src/fsdriver/ntfs/*.cpp \
        "$src"/src/fsdriver/extfs/*.cpp "$src"/src/fsdriver/hfsplus/*.cpp "$src/src/resizer/ext/ext3_journal.cpp" |
        grep -v '_win32\.cpp$'
}

# fuzz_run NAME SECONDS LOG [VAR=VALUE...] FUZZER [-OPTION...] CORPUS...
#   A test's bounded run: FUZZER for SECONDS over the corpus folders (new
#   inputs go into the first), with the variables set and the final
#   statistics printed, its output in LOG; a failing run prints the log's
#   last lines and ends the script with a failure.  With WZT_FUZZ_PLAN set
#   to a folder, nothing runs: fuzz_plan writes NAME.plan there instead.
fuzz_run() {
    local name=$1 seconds=$2 log=$3
    shift 3
    if [ -n "${WZT_FUZZ_PLAN:-}" ]; then
        mkdir -p "$WZT_FUZZ_PLAN"
        fuzz_plan "$WZT_FUZZ_PLAN/$name.plan" "$(pwd -P)" "$@"
        return
    fi
    fuzz_split_run "$@"
    env ${fuzz_env[@]+"${fuzz_env[@]}"} "$fuzz_fuzzer" -max_total_time="$seconds" ${fuzz_options[@]+"${fuzz_options[@]}"} \
        -print_final_stats=1 "${fuzz_corpora[@]}" > "$log" 2>&1 || { tail -60 "$log"; exit 1; }
    tail -3 "$log"
}

# fuzz_split_run [VAR=VALUE...] FUZZER [-OPTION...] CORPUS...
#   The parts of a fuzzer's command, in fuzz_env, fuzz_fuzzer, fuzz_options
#   and fuzz_corpora.
fuzz_split_run() {
    fuzz_env=() fuzz_options=() fuzz_corpora=()
    while [ $# -gt 0 ] && [[ $1 == [A-Za-z_]*=* ]]; do fuzz_env+=("$1"); shift; done
    fuzz_fuzzer=$1
    shift
    while [ $# -gt 0 ] && [[ $1 == -* ]]; do fuzz_options+=("$1"); shift; done
    fuzz_corpora=("$@")
}

# fuzz_plan FILE DIR [VAR=VALUE...] FUZZER [-OPTION...] CORPUS...
#   Writes to FILE, as bash assignments, how the fuzzer runs from the folder
#   DIR, for scripts/fuzz.sh: plan_dir, plan_fuzzer and the arrays plan_env,
#   plan_options and plan_corpora (absolute paths; the fuzzer's own time
#   limit and artifact place left out).
fuzz_plan() {
    local file=$1 dir=$2 corpus option
    shift 2
    fuzz_split_run "$@"
    local absolute=() options=()
    for corpus in "${fuzz_corpora[@]}"; do absolute+=("$(cd "$dir" && cd "$corpus" && pwd -P)"); done
    for option in ${fuzz_options[@]+"${fuzz_options[@]}"}; do
        case $option in -max_total_time=*|-artifact_prefix=*|-print_final_stats=*) ;; *) options+=("$option") ;; esac
    done
    {
        printf 'plan_dir=%q\n' "$dir"
        printf 'plan_fuzzer=%q\n' "$(cd "$dir" && realpath "$fuzz_fuzzer")"
        printf 'plan_env=(%s)\n' "$(fuzz_words ${fuzz_env[@]+"${fuzz_env[@]}"})"
        printf 'plan_options=(%s)\n' "$(fuzz_words ${options[@]+"${options[@]}"})"
        printf 'plan_corpora=(%s)\n' "$(fuzz_words "${absolute[@]}")"
    } > "$file"
}

# Its arguments shell-quoted, each followed by a space; nothing without any.
fuzz_words() {
    [ $# -eq 0 ] || printf '%q ' "$@"
}

# fuzz_seeds NAME [FILE...] -- COMMAND [ARGUMENT...]
#   Prints the path of a folder of seeds: COMMAND ARGUMENT... FOLDER fills
#   an empty FOLDER.  Made once per build tree for each command line and
#   content of the FILEs (the seed maker and the scripts it reads), in
#   <build>/fuzz-seeds/NAME-<key> (call fuzz_setup first); the folder of an
#   older key is removed.  The maker's output goes to the error output; a
#   failing maker fails the call.  The folder is given to the fuzzer as a
#   corpus behind the one it writes into, which it never changes.
fuzz_seeds() {
    local name=$1 key dir file
    shift
    local files=()
    while [ $# -gt 0 ] && [ "$1" != -- ]; do files+=("$1"); shift; done
    shift
    key=$({ printf '%s\n' "$name" "$@"; for file in ${files[@]+"${files[@]}"}; do cat "$file"; done; } | fuzz_hash)
    dir=$(dirname "$FUZZ_STORE")/fuzz-seeds
    mkdir -p "$dir"
    (
        flock 9
        [ -f "$dir/$name-$key.done" ] && exit 0
        rm -rf "${dir:?}/$name"-*
        mkdir -p "$dir/$name-$key"
        "$@" "$dir/$name-$key" >&2 || { rm -rf "$dir/$name-$key"; echo "FAIL: the seeds $name were not made" >&2; exit 1; }
        touch "$dir/$name-$key.done"
    ) 9> "$dir/$name.lock" || return 1
    echo "$dir/$name-$key"
}
