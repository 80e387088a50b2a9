/*
 * Raises the errors of named variables for the header's templates; a refused write to a read-only
 * variable can also be returned as a value instead of thrown.
 */
#include "fdisk/named_vars.h"

#define WZT_SOURCE_ID 0x263EE6AD

namespace Fdisk {
namespace NamedVars {

void ThrowReadOnly(uint32_t site1) { throw Error(site1, WZT_SOURCE_ID, kErrVarReadOnly); }
void ThrowTypeCast() { throw Error(0x8D8028CE, WZT_SOURCE_ID, kErrVarTypeCast); }
void ThrowAbsent() { throw Error(0x8D80296B, WZT_SOURCE_ID, kErrVarAbsent); }
void ThrowRequiredAbsent() { throw Fdisk::Error(0xC0609ACE, 0xB85090D1, kErrNoVariable); }
Common::Error ReadOnlyError(uint32_t site1) { return Error(site1, WZT_SOURCE_ID, kErrVarReadOnly); }

}  // namespace NamedVars
}  // namespace Fdisk
