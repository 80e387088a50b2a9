// Time stamps in COM VARIANTs (Windows only): OLE dates read as UTC.
#pragma once

#include <windows.h>
#include <oleauto.h>

#include <cstdint>

// 0 for VT_NULL, else the seconds since 1970 of the OLE date held (UTC).
// A value that VariantChangeType cannot make a double of raises its HRESULT
// as a _com_error-free plain HRESULT through `*failure` (S_OK otherwise).
int64_t VariantDateToSeconds(const VARIANT& value, HRESULT* failure = nullptr);
// VT_NULL for 0 or for seconds that do not convert, else VT_DATE.
VARIANT SecondsToVariantDate(int64_t seconds);
