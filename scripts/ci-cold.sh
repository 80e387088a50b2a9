#!/usr/bin/env bash
# Runs CI as a fresh machine would run it: a fresh clone of a commit in a
# temporary folder, two cores only, an empty HOME (no ccache, no ICU cache),
# CI=true.  Prints the phase table and the total.  Not run by CI itself.
#
#   scripts/ci-cold.sh [COMMIT] [CORES]     (default: HEAD, 0,1)
#
# The clone's log stays in the printed folder; the folder is removed only
# when the run passed.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
commit=$(git -C "$root" rev-parse "${1:-HEAD}") || exit 2
cores=${2:-0,1}

work=$(mktemp -d "${TMPDIR:-/tmp}/wzt-ci-cold.XXXXXX")
git clone -q --no-local "$root" "$work/main" && git -C "$work/main" checkout -q "$commit" || exit 2
# CI lays a copy of shared/ beside the clone.
[ -d "$root/../shared" ] && ln -s "$(cd "$root/../shared" && pwd)" "$work/shared"
mkdir "$work/home"

echo "cold run of $commit on cores $cores in $work"
start=$SECONDS
(cd "$work/main" &&
    env -i PATH="$PATH" HOME="$work/home" LANG=C.UTF-8 CI=true TERM=dumb \
        taskset -c "$cores" bash .ci/run </dev/null) >"$work/ci.log" 2>&1
rc=$?
total=$((SECONDS - start))

echo
grep -E '^phase ' "$work/ci.log" | awk '!seen[$0]++'
printf 'total %35d s\n' "$total"
grep -E '^[0-9]+ passed, [0-9]+ failed' "$work/ci.log" | tail -1
echo "exit $rc, log: $work/ci.log"
if [ $rc -eq 0 ]; then
    # Keep the log, drop the trees.
    mv "$work/ci.log" "$work.log" && rm -rf "$work" && echo "log kept as $work.log"
fi
exit $rc
