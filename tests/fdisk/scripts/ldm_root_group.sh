#!/bin/bash
# The machine's own disk group, as the computer queries answer it: none
# natively (no primary-group values), every group when the platform counts
# all groups as the machine's own, then the newest one; GUID and name as
# ldmtool reads them.
source "$(dirname "$0")/ldm_lib.sh"

# GUID texts compare in either case, names exactly.
lower_guid() { local g=${1%% *}; echo "${g,,} ${1#* }"; }

zero=00000000-0000-0000-0000-000000000000
for set in 2003-simple 2008-raid5; do
    images=$(set_images $set)
    devices=$(for i in $images; do printf -- '-d %s ' "$i"; done)
    guid=$(ldmtool $devices scan 2>/dev/null | python3 -c 'import json,sys; print(json.load(sys.stdin)[0])') || fail "ldmtool scan $set"
    name=$(ldmtool $devices show diskgroup "$guid" 2>/dev/null | python3 -c 'import json,sys; print(json.load(sys.stdin)["name"])') \
        || fail "ldmtool show diskgroup $set"
    got=$("$DRIVER" $images -- ldm-root-group) || fail "ldm-root-group $set"
    [ "$got" = "$zero " ] || fail "$set without platform flags: '$got'"
    for flags in 0x40 0xEC 0x3EE; do
        got=$("$DRIVER" --platform $flags $images -- ldm-root-group) || fail "ldm-root-group $set $flags"
        [ "$(lower_guid "$got")" = "${guid,,} $name" ] || fail "$set with $flags: '$got', ldmtool '$guid $name'"
    done
    got=$("$DRIVER" --platform 0x3E $images -- ldm-root-group) || fail "ldm-root-group $set 0x3E"
    [ "$got" = "$zero " ] || fail "$set with 0x3E: '$got'"
done

# Two groups: the newest (ldm-scan lists the oldest first) is the answer.
images="$(set_images 2003-simple) $(set_images 2008-striped)"
"$DRIVER" $images -- ldm-scan > scan.json || fail "ldm-scan of two groups"
want=$(python3 -c 'import json,sys; g=json.load(open(sys.argv[1]))["groups"]; assert len(g)==2, g; print(g[-1]["guid"].lower(), g[-1]["name"])' scan.json) \
    || fail "two groups expected"
got=$("$DRIVER" --platform 0x40 $images -- ldm-root-group) || fail "ldm-root-group of two groups"
[ "$(lower_guid "$got")" = "$(lower_guid "$want")" ] || fail "two groups: '$got', want '$want'"
echo "ok"
