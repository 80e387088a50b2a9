#!/usr/bin/env bash
# The C++ compiler of the cross ICU builds (scripts/build-icu-mingw.sh), in
# front of the real one.  Nearly every ICU source includes <memory> and
# many <string_view> and <mutex>, through ICU's own headers: parsing those
# standard headers was most of an ICU object's compile without
# optimization.  A source that scripts/icu-pch.txt lists gets them from a
# precompiled header made with that compile's own flags: the list names, of
# each source, the standard headers it includes anyway (and only sources
# that define no macro ahead of any of their includes), so it sees the same
# declarations, only parsed once.  Everything else (configure's checks,
# sources the list does not name) goes to the compiler as it came.
#
#   WZT_ICU_CXX      the real compiler
#   WZT_ICU_PCH      the list (unset: no precompiled headers)
#   WZT_ICU_PCH_DIR  where the precompiled headers are made
#   WZT_ICU_SCAN     instead, a file to which each compiled source's line of
#                    the list is added (scripts/icu-pch.sh makes the list)
set -uo pipefail
cxx=${WZT_ICU_CXX:?}

source= compile=0
for a in "$@"; do
    case "$a" in
        -c) compile=1 ;;
        *.cpp) source=$a ;;
    esac
done
if [ $compile = 0 ] || [ -z "$source" ]; then exec "$cxx" "$@"; fi
# The source as the list names it: its library's folder and its name.
name=${source%.cpp}
name=${name%/*}; name=${name##*/}/$(basename "$source" .cpp)

# The compile's flags without the source and its output: those of the
# preprocessor's listing of the headers it opens, and of the precompiled header.
flags=()
skip=0
for a in "$@"; do
    if [ $skip = 1 ]; then skip=0; continue; fi
    case "$a" in -o) skip=1 ;; -c) ;; "$source") ;; *) flags+=("$a") ;; esac
done

# The standard headers a precompiled header may hold.
candidates="memory string_view atomic condition_variable mutex"

if [ -n "${WZT_ICU_SCAN:-}" ]; then
    # A macro defined or undefined ahead of an include could change what a
    # header declares once the header is read first: such a source is left out.
    if ! awk '/^[ \t]*#[ \t]*(define|undef)/ { d = 1 } /^[ \t]*#[ \t]*include/ && d { bad = 1 } END { exit bad }' "$source"; then
        exec "$cxx" "$@"
    fi
    opened=$("$cxx" "${flags[@]}" -E -H "$source" 2>&1 >/dev/null | sed -n 's/^\.\+ //p')
    line=$name
    for h in $candidates; do
        grep -qE "/c\+\+/$h\$" <<<"$opened" && line+=" $h"
    done
    [ "$line" != "$name" ] && { exec 9>>"$WZT_ICU_SCAN"; flock 9; echo "$line" >&9; exec 9>&-; }
    exec "$cxx" "$@"
fi

[ -n "${WZT_ICU_PCH:-}" ] || exec "$cxx" "$@"
headers=$(sed -n "s|^$name ||p" "$WZT_ICU_PCH" | head -1)
[ -n "$headers" ] || exec "$cxx" "$@"

# The precompiled header of these headers for these flags, made once: the
# other compiles wait for it.
key=$({ printf '%s\n' "$cxx" "${flags[@]}"; echo "$headers"; } | md5sum | cut -c1-16)
dir=${WZT_ICU_PCH_DIR:?}/$key
if [ ! -f "$dir/done" ]; then
    mkdir -p "$dir"
    exec 9>"$dir.lock"
    flock 9
    if [ ! -f "$dir/done" ]; then
        for h in $headers; do echo "#include <$h>"; done >"$dir/std.h"
        "$cxx" "${flags[@]}" -x c++-header "$dir/std.h" -o "$dir/std.h.gch" || exit 1
        touch "$dir/done"
    fi
    exec 9>&-
fi
# Should the precompiled header not fit these flags after all, the compiler
# says so and reads the header as text.
exec "$cxx" -include "$dir/std.h" -Winvalid-pch "$@"
