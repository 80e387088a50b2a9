#!/usr/bin/env bash
# Runs the sanitizer probe once per fault: each run must fail, with the
# sanitizer's report naming the probe's source file; a run without a fault
# must pass.
set -u
probe=$1
status=0
"$probe" none || { echo "FAIL: the probe fails without a fault"; status=1; }
for fault in overflow shift heap leak; do
    out=$("$probe" "$fault" 2>&1) && { echo "FAIL: $fault: the probe ended well"; status=1; continue; }
    case $fault in
        overflow|shift) want='AddressSanitizer: ILL' ;;
        heap) want='AddressSanitizer: heap-buffer-overflow' ;;
        leak) want='LeakSanitizer: detected memory leaks' ;;
    esac
    if ! grep -q "$want" <<<"$out" || ! grep -q 'sanitizer_probe.cpp' <<<"$out"; then
        echo "FAIL: $fault: no report naming the source:"; echo "$out" | head -20; status=1
    fi
done
[ $status = 0 ] && echo "every fault reported"
exit $status
