# Timing helpers the resize benchmarks source.
# Seconds of one command, as a decimal; the command must succeed.
timed() {
    local start end
    start=$(date +%s.%N)
    "$@" >/dev/null 2>&1 || { echo "failed: $*"; exit 1; }
    end=$(date +%s.%N)
    echo "$end - $start" | bc -l
}
# The middle one of three values.
median() { printf '%s\n' "$@" | sort -g | sed -n 2p; }
