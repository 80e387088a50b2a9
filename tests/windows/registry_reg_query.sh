#!/usr/bin/env bash
# The registry location's writes and tree deletion as Wine's "reg" tool sees
# them.
set -euo pipefail
exe="$WZT_BUILD/tests/windows/windows_registry_location_test.exe"
key='HKCU\Software\WztPlatformScript\outer'
export WZT_REG_SCRIPT=1

"$WZT_WINE" "$exe" --gtest_filter=RegistryForScript.WriteTree >/dev/null
out=$("$WZT_WINE" reg query "$key" /s 2>/dev/null | tr -d '\r')
echo "$out"
grep -q 'Text[[:space:]]*REG_SZ[[:space:]]*Plain text 1$' <<<"$out" || { echo "missing Text"; exit 1; }
grep -q 'Number[[:space:]]*REG_DWORD[[:space:]]*0x2a$' <<<"$out" || { echo "missing Number"; exit 1; }
grep -q 'outer\\inner\\leaf$' <<<"$out" || { echo "missing leaf key"; exit 1; }

"$WZT_WINE" "$exe" --gtest_filter=RegistryForScript.DeleteTree >/dev/null
if "$WZT_WINE" reg query "$key" >/dev/null 2>&1; then
    echo "key still there"
    exit 1
fi
echo "1 passed, 0 failed"
