#!/usr/bin/env bash
# Wine's reg as the demonstration scripts use it (demo/wine_reg.sh), over a
# stand-in for the wine loader that plays back a script of answers: a
# start-up that died before reg ran is tried again, twice at most, reg's own
# refusal is not, and an installer record that cannot be read or names no
# package fails instead of giving an empty path.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
wreg_out="$work/reg.out"
. "$here/wine_reg.sh"

# The stand-in: each start takes the next answer of $work/answers
# ("<exit status>:<words>", "\n" and "\r" as written) and logs its arguments.
wine="$work/wine"
cat > "$wine" <<'SH'
#!/usr/bin/env bash
dir=$(dirname "$0")
echo "$*" >> "$dir/calls"
answer=$(head -n 1 "$dir/answers"); sed -i 1d "$dir/answers"
printf '%b' "${answer#*:}"
exit "${answer%%:*}"
SH
chmod +x "$wine"

died='1:wine: could not load kernel32.dll, status c0000135\n'
record='0:\r\nHKEY_LOCAL_MACHINE\\SOFTWARE\\Products\\P\\InstallProperties\r\n    LocalPackage    REG_SZ    C:\\windows\\Installer\\1a2b.msi\r\n\r\n'
missing='1:reg: Unable to find the specified registry key\r\n'
other='0:\r\nHKEY_LOCAL_MACHINE\\SOFTWARE\\Products\\P\\InstallProperties\r\n    Publisher    REG_SZ    Demo\r\n\r\n'
fell='134:reg: The operation completed successfully\r\nwine: assertion failed in _dl_fini\n'
# <case>|<command>|<answers, ';' between>|<status>|<printed>|<starts>
cases=(
    "answered|msi_local_package P|$record|0|C:\\windows\\Installer\\1a2b.msi|1"
    "died once|msi_local_package P|$died;$record|0|C:\\windows\\Installer\\1a2b.msi|2"
    "died twice|msi_local_package P|$died;$died;$record|0|C:\\windows\\Installer\\1a2b.msi|3"
    "died three times|msi_local_package P|$died;$died;$died;$record|1||3"
    "no record|msi_local_package P|$missing;$record|1||1"
    "no package named|msi_local_package P|$other|1||1"
    "done, then fell over|wreg add K /f|$fell|0||1"
)
status=0
for entry in "${cases[@]}"; do
    IFS='|' read -r name command answers want printed starts <<<"$entry"
    tr ';' '\n' <<<"$answers" > "$work/answers"
    : > "$work/calls"
    rc=0
    got=$($command 2> "$work/said") || rc=$?
    [ "$rc" = "$want" ] || { echo "$name: status $rc, not $want ($(cat "$work/said"))" >&2; status=1; }
    [ "$got" = "$printed" ] || { echo "$name: printed [$got], not [$printed]" >&2; status=1; }
    n=$(wc -l < "$work/calls")
    [ "$n" = "$starts" ] || { echo "$name: reg started $n times, not $starts" >&2; status=1; }
    if [ "$want" != 0 ] && ! grep -q "the installer's record of P" "$work/said"; then
        echo "$name: the failure was not said: $(cat "$work/said")" >&2; status=1
    fi
done
exit $status
