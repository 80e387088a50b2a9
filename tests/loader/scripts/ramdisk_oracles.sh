#!/bin/bash
# Ramdisks continued by our writers, judged by gzip, pigz, zcat, cpio,
# bsdcpio and Python's gzip module.
#   ramdisk_oracles.sh RAMDISK_TOOL
set -euo pipefail
# The interpreter itself, not a version manager's launcher in front of it.
python3=$(python3 -c 'import sys; print(sys.executable)')
tool=$1
for t in gzip pigz zcat cpio bsdcpio cmp; do
    command -v "$t" >/dev/null || { echo "FAIL: oracle $t missing"; exit 1; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
export LC_ALL=C TZ=UTC

# The old ramdisk: a small root made by cpio itself.
mkdir -p root/bin root/etc
printf '#!/bin/sh\nexec /bin/sh\n' > root/init
chmod 755 root/init
printf 'root:x:0:0::/root:/bin/sh\n' > root/etc/passwd
head -c 70000 /dev/urandom | od -An -tx1 > root/bin/big      # text that fills the window
(cd root && find . | sort | cpio -o -H newc --quiet) > base.cpio
cp base.cpio odd.cpio
printf '\0' >> odd.cpio                                      # an old stream of odd length
[ $(( $(stat -c %s odd.cpio) % 2 )) -eq 1 ]

gzip -9 -n -c base.cpio > base-gzip.gz
gzip -1 -N -c odd.cpio > odd-gzip.gz                         # with the name field
pigz -6 -c odd.cpio > odd-pigz.gz                            # pigz: other block boundaries
"$python3" -c "
import gzip, sys
data = open('base.cpio','rb').read()
with open('base-python.gz','wb') as f:
    with gzip.GzipFile(filename='initrd.cpio', mode='wb', fileobj=f, compresslevel=4, mtime=0) as g:
        g.write(data)
"
printf '<config version="1"/>\n' > config.xml
printf 'module bytes' > x.ko

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

check_member() {   # one valid gzip member, accepted by gzip and pigz
    local gz=$1
    gzip -t "$gz" || fail "gzip -t $gz"
    pigz -t "$gz" || fail "pigz -t $gz"
    "$python3" - "$gz" <<'PY' || fail "python: not exactly one member in $gz"
import sys, zlib
data = open(sys.argv[1], 'rb').read()
d = zlib.decompressobj(16 + 15)
d.decompress(data)
assert d.eof and d.unused_data == b'', 'more than one member or trailing bytes'
PY
}

for old in base-gzip odd-gzip odd-pigz base-python; do
    case $old in base-*) plain=base.cpio ;; *) plain=odd.cpio ;; esac
    n=$(stat -c %s "$plain")
    for level in -1 9; do
        out=$old.$level.gz
        "$tool" append "$old.gz" "$out" "$level" /etc/config=config.xml lib/modules/x.ko=x.ko > tool.log \
            || { cat tool.log; fail "append $old $level"; continue; }
        check_member "$out"
        zcat "$out" > all
        head -c "$n" all | cmp - "$plain" || fail "$out: the old stream changed"
        aligned=$(( (n + 3) / 4 * 4 ))
        # Zero bytes up to the next multiple of 4, then the new archive.
        "$python3" - all "$n" "$aligned" <<'PY' || fail "$out: gap before the new archive"
import sys
data = open(sys.argv[1], 'rb').read()
n, aligned = int(sys.argv[2]), int(sys.argv[3])
assert data[n:aligned] == b'\0' * (aligned - n)
assert data[aligned:aligned + 6] == b'070701'
PY
        tail -c +$((aligned + 1)) all > new.cpio
        cpio -t --quiet < new.cpio > cpio.list || fail "$out: cpio -t"
        bsdcpio -it < new.cpio > bsdcpio.list 2>/dev/null || fail "$out: bsdcpio -it"
        zone=$(sed -n 's/^zone //p' tool.log)
        { echo etc; echo etc/TZ; echo etc/config; [ -n "$zone" ] && echo etc/localtime
          echo lib; echo lib/modules; echo lib/modules/x.ko; } > expected.list
        cmp -s cpio.list expected.list || { diff cpio.list expected.list; fail "$out: cpio list"; }
        cmp -s bsdcpio.list expected.list || { diff bsdcpio.list expected.list; fail "$out: bsdcpio list"; }
        cpio -tv --quiet < new.cpio > verbose.list
        grep -q '^drwxr-xr-x .* etc$' verbose.list || fail "$out: etc is not a 0755 folder"
        grep -q '^drwxr-xr-x .* lib/modules$' verbose.list || fail "$out: parent lib/modules missing"
        grep -q '^-rwxr-xr-x .* etc/config$' verbose.list || fail "$out: etc/config mode"
        if [ -n "$zone" ]; then
            grep -q "^lrwxrwxrwx .* etc/localtime -> /usr/share/zoneinfo/$zone\$" verbose.list \
                || fail "$out: etc/localtime link"
        fi
        rm -rf x && mkdir x && (cd x && cpio -id --quiet < ../new.cpio)
        cmp x/etc/config config.xml || fail "$out: etc/config content"
        cmp x/lib/modules/x.ko x.ko || fail "$out: x.ko content"
        printf '%s\n' "$(sed -n 's/^TZ //p' tool.log)" | cmp - x/etc/TZ || fail "$out: etc/TZ"
        # The whole stream as the kernel's reader takes it: bsdcpio reads
        # concatenated archives only one at a time, so count the trailers.
        [ "$(grep -c 'TRAILER!!!' all)" -ge 2 ] || fail "$out: two archives expected"
    done
done

# The gzip appender alone: nothing added gives the same content; data added
# after a member with name field and odd length.
"$tool" continue odd-gzip.gz same.gz 6 > /dev/null || fail "continue with nothing"
check_member same.gz
zcat same.gz | cmp - odd.cpio || fail "nothing added: content changed"
"$tool" continue odd-gzip.gz more.gz 6 config.xml > /dev/null || fail "continue with data"
check_member more.gz
cat odd.cpio config.xml | cmp - <(zcat more.gz) || fail "data added: content"
# A second member after the first is refused.
cat base-gzip.gz base-gzip.gz > two.gz
if "$tool" continue two.gz refused.gz 6 > refused.log; then fail "two members accepted"; fi
grep -q 'error 0x4000D' refused.log || fail "two members: $(cat refused.log)"

[ "$failures" -eq 0 ] || { echo "$failures failure(s)"; exit 1; }
echo "ramdisk oracles: all passed"
