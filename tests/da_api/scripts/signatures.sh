#!/bin/bash
# Queries 252 and 251 answer a disk's NT signature once no other disk
# shares it.  Three images made by sfdisk: two with one disk id, one with
# another.  The first of the pair asked gets a new signature written to
# its sector 0; every answer is what sfdisk --disk-id reads afterwards, and
# nothing else of any image changes (cmp).
source "$(dirname "$0")/paths_lib.sh"
command -v cmp >/dev/null 2>&1 || fail "oracle cmp missing"
make_fixture
cp "$IMAGE" "$WORK/twin.img"
cp "$IMAGE" "$WORK/other.img"
sfdisk -q --disk-id "$WORK/other.img" 0x5555aaaa
for image in "$IMAGE" "$WORK/twin.img" "$WORK/other.img"; do cp "$image" "$image.before"; done

"$DRIVER" "$IMAGE" signatures "$WORK/twin.img" "$WORK/other.img" > "$WORK/signatures.txt" || fail "driver failed"
cat "$WORK/signatures.txt"
[ "$(wc -l < "$WORK/signatures.txt")" -eq 3 ] || fail "expected three disks"

position=0
answers=()
for image in "$IMAGE" "$WORK/twin.img" "$WORK/other.img"; do
    position=$((position + 1))
    line=$(grep "^disk $position " "$WORK/signatures.txt") || fail "no line for disk $position"
    read -r _ _ _ signature _ error _ serial _ serial_error <<< "$line"
    [ "$error" = 0 ] && [ "$serial_error" = 0 ] || fail "disk $position: error words $error/$serial_error"
    [ "$signature" = "$serial" ] || fail "disk $position: 251 and 252 differ"
    on_disk=$(sfdisk --disk-id "$image")
    [ "$signature" = "$on_disk" ] || fail "disk $position: answered $signature, sfdisk reads $on_disk"
    answers+=("$signature")
    # Only the four signature bytes (offsets 440-443) may have changed.
    while read -r offset _ _; do
        [ "$offset" -ge 441 ] && [ "$offset" -le 444 ] || fail "disk $position: byte $offset changed"
    done < <(cmp -l "$image.before" "$image" || true)
done

[ "${answers[0]}" = 0x1234abcd ] && fail "the first of the pair kept the shared signature"
[ "${answers[1]}" = 0x1234abcd ] || fail "the second of the pair lost its signature (now unique)"
[ "${answers[2]}" = 0x5555aaaa ] || fail "a unique signature changed"
cmp -s "$WORK/twin.img.before" "$WORK/twin.img" || fail "the twin was written"
cmp -s "$WORK/other.img.before" "$WORK/other.img" || fail "the other image was written"
echo "signatures: a shared NT signature is replaced on the disk asked first, as sfdisk reads it"
