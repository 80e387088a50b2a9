#include "common/catalog_entries.h"

namespace Common {

const NtStatusEntry kNtStatusTexts[21] = {
    {0xC0000022, 2193},  // Access is denied.
    {0xE0000007, 2194},  // Already locked.
    {0xE0000003, 2195},  // Already started.
    {0xE0000004, 2196},  // Already stopped.
    {0xE000000C, 2197},  // An invalid session has been detected. ...
    {0xE0000005, 2198},  // Generic I/O error.
    {0xC00000BB, 2199},  // Incorrect function.
    {0xE0000002, 2200},  // Module has been already initialized.
    {0xE0000001, 2201},  // Module is not initialized.
    {0xE000000B, 2202},  // No letter is assigned.
    {0xC0000017, 2203},  // Not enough space is available to process this command.
    {0xE0000008, 2204},  // Not locked.
    {0xC00000A3, 2205},  // The device is not ready.
    {0xE0000006, 2206},  // The file system is not mounted.
    {0xC0000008, 2207},  // The handle is invalid.
    {0xC000000D, 2208},  // The parameter is incorrect.
    {0xC000000E, 2209},  // The specified device does not exist.
    {0xE0000009, 2210},  // The versions of the modules are incompatible.
    {0x00000102, 2211},  // Timeout error.
    {0xE000000A, 2212},  // Timeout error.
    {0xE000000D, 2214},  // VSS error
};

const FileErrorEntry kFileErrorTexts[25] = {
    {0x40001, 2741}, {0x40002, 2729}, {0x40003, 2747}, {0x40004, 2728}, {0x40005, 2745},
    {0x40006, 2739}, {0x40007, 2738}, {0x40008, 2742}, {0x40009, 2743}, {0x4000A, 2726},
    {0x4000B, 2736}, {0x4000C, 2740}, {0x4000D, 2725}, {0x4000E, 2746}, {0x4000F, 2724},
    {0x40010, 2727}, {0x40011, 2734}, {0x40012, 2735}, {0x40013, 2722}, {0x40014, 2721},
    {0x40015, 2731}, {0x40016, 2732}, {0x40017, 2730}, {0x40019, 2723}, {0x4001A, 2744},
};

}  // namespace Common
