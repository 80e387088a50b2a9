#!/usr/bin/env bash
# The linker launcher of a Windows tree configured with WZT_ICU_NAMES_ONLY:
# the link runs without ICU's libraries and leaves ICU's names unresolved,
# and only those.  It proves that every other name the programs use resolves
# (the 32-bit tree's check: an ICU build of its own would cost it some 250
# processor-seconds, and the x86_64 tree links the same ICU sources for
# real).  What it writes is no program that runs.
#
#   icu-names-link.sh <ICU major version> <linker switch> <link command...>
#
# The switch makes the linker write its output past unresolved names:
# "-Xlink=-force:unresolved" for LLVM's, "--noinhibit-exec" for binutils'
# (which lets every other error through with success too).  So every line
# the link prints is read: the check passes only when each undefined name is
# ICU's (a C function ending in _<version>, or a name in the icu_<version>
# namespace) and every other line is a warning or where a reference is.
set -uo pipefail
major=${1:?} switch=${2:?}
shift 2
out=$(mktemp)
trap 'rm -f "$out"' EXIT
"$@" "-Wl,$switch" >"$out" 2>&1
rc=$?
other=$(awk -v major="$major" '
    function icu(name) {
        return name ~ ("^_?[A-Za-z_][A-Za-z0-9_]*_" major "$") || index(name, "icu_" major "::") > 0
    }
    /undefined reference to `.*'\''$/ {          # binutils
        name = $0; sub(/^.*undefined reference to `/, "", name); sub(/'\''$/, "", name)
        if (!icu(name)) print; next
    }
    /more undefined references to `.*'\'' follow$/ {
        name = $0; sub(/^.*more undefined references to `/, "", name); sub(/'\'' follow$/, "", name)
        if (!icu(name)) print; next
    }
    /undefined symbol: / {                      # LLVM
        name = $0; sub(/^.*undefined symbol: /, "", name)
        if (!icu(name)) print; next
    }
    /: in function `.*'\'':$/ || /^>>> / || /^$/ || /[Ww]arning: / { next }
    { print }
' "$out")
if [ $rc -ne 0 ] || [ -n "$other" ]; then
    cat "$out" >&2
    [ -n "$other" ] && printf 'icu-names-link: the link misses more than the names of ICU %s, or failed:\n%s\n' "$major" "$other" >&2
    exit 1
fi
exit 0
