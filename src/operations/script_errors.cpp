/*
 * Finds the message texts for two families of codes: script errors by array position, engine
 * errors by searching a table of pairs. Both lookups answer an empty string for code 0, so a
 * caller can pass "no error" without a check of its own. ScriptFailureError puts the two texts
 * into one message.
 */
#include "operations/script_errors.h"

namespace Operations {

namespace {

// The position is the code minus one, so the order must follow DaScriptError from 1 to 11; an
// entry inserted in the middle would shift the texts of all later codes.
const char16_t* const kScriptErrorTexts[] = {
    u"Internal error: no computer.",
    u"Internal error: multiple computers.",
    u"Internal error: script is inconsistent.",
    u"Internal error: NULL file pointer.",
    u"Internal error: incorrect version.",
    u"Disk is not found. Make sure that all the hard disks are installed in your computer.",
    u"Partition is not found.",
    u"Internal error: unexpected end of file.",
    u"A file system error has been found.",
    u"Internal error: script is corrupted.",
    u"Internal error: no lock.",
};

// Pairs, not positions, because the codes have gaps. The search is linear, so the order is free,
// but the first of two equal codes would win.
struct EngineErrorText {
    uint32_t code;
    const char16_t* text;
};

// Codes 0x7000C, 0x7000D and 0x70011 have no text of their own.
const EngineErrorText kEngineErrorTexts[] = {
    {0x70002, u"Not enough memory."},
    {0x70003, u"Read error."},
    {0x70004, u"Write error."},
    {0x70005, u"Invalid format."},
    {0x70006, u"Invalid partition size."},
    {0x70007, u"Formatting is unavailable."},
    {0x70008, u"Resizing is unavailable."},
    {0x70009, u"Unable to set volume label."},
    {0x7000A, u"Unsupported file system version."},
    {0x7000B, u"FAT is corrupted."},
    {0x7000E, u"Directory is corrupted."},
    {0x7000F, u"Invalid file size."},
    {0x70010, u"Unsupported file system."},
    {0x70012, u"I-node is corrupted."},
    {0x70013, u"Inconsistent link count."},
    {0x70014, u"Invalid block list."},
    {0x70015, u"Disk is full."},
    {0x70016, u"Block bitmap is corrupted."},
    {0x70017, u"I-node bitmap is corrupted."},
    {0x70018, u"MFT bitmap is corrupted."},
    {0x70019, u"File record is corrupted."},
    {0x7001A, u"Invalid file reference."},
    {0x7001B, u"Attribute list is corrupted."},
    {0x7001C, u"Run list is corrupted."},
    {0x7001D, u"Node is corrupted."},
    {0x7001E, u"Journal contains unfinished transactions."},
    {0x7001F, u"The backup archive was created by a newer version of Corvane Stowline 10."},
    {0x70020, u"The archive is corrupted."},
    {0x70021, u"Failed to create volume snapshot."},
    {0x70022, u"Operation canceled by user."},
    {0x70023, u"A partition with bad blocks cannot be resized."},
    {0x70024, u"Merging is unavailable."},
    {0x70025, u"Index is corrupted."},
};

}  // namespace

std::u16string FormatDaScriptError(int code) {
    // Keeps the index within 0 to 10: code 6 reads entry 5, the missing disk. A new last code
    // needs both a new text and a new upper bound here.
    if (code < kDaScriptNoComputer || code > kDaScriptNoLock) {
        return {};
    }
    return kScriptErrorTexts[code - 1];
}

std::u16string DaEngineErrorText(const Common::Error& error) {
    const uint32_t code = error.GetCode();
    if (code == 0) {
        return {};
    }
    // The table comes before the error's own text, so a listed code shows the table's wording even
    // when the error carries another.
    for (const EngineErrorText& entry : kEngineErrorTexts) {
        if (entry.code == code) {
            return entry.text;
        }
    }
    // Reached by codes without an entry, such as 0x7000C.
    std::u16string own = error.GetText();
    return own.empty() ? std::u16string(u"Unknown error while resizing.") : own;
}

}  // namespace Operations
