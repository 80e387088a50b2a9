/*
 * Ties the volume and snapshot error codes to their texts in the message catalog and builds two
 * errors that need more than a plain lookup. VolumeCodeText turns a code into a catalog entry
 * number and fetches the text. BlockLimitError puts that text into a record that also carries a
 * block count, which readers get back by name through the callbacks in `kBlocksKind`.
 * SnapshotDirectReadError bypasses the lookup and takes its text straight from the catalog.
 */
#include "engine/volume_errors.h"

#include <cstddef>
#include <cstring>

#include "common/message_catalog.h"

namespace Engine {
namespace {

struct VolumeCodeEntry {
    uint32_t code;
    uint32_t entry;
};

// Searched by code, so the order of the rows does not matter to the lookup; a code without a row
// gets no text.
const VolumeCodeEntry kVolumeCodes[] = {
    {kErrBaseVolCreateInt, 1600},
    {kErrBaseVolExtend, 1601},
    {kErrBaseVolWriteCounter, 1602},
    {kErrBaseVolLockFast, 1603},
    {kErrBaseVolGetLetter, 1604},
    {kErrWinVolCreateNoDisk, 1605},
    {kErrWinVolCreate, 1606},
    {kErrWinVolDelete, 1607},
    {kErrWinVolExtend, 1608},
    {kErrWinVolWriteCounter, 1609},
    {kErrWinVolLockFast, 1610},
    {kErrWinVolLockFull, 1611},
    {kErrWinVolTmpUnlock, 1612},
    {kErrWinVolDismount, 1613},
    {kErrWinVolUnhide, 1614},
    {kErrWinVolUnlock, 1615},
    {kErrWinVolOpenFilesNotCreated, 1616},
    {kErrWinVolOpenFiles1, 1617},
    {kErrWinVolOpenFiles2, 1618},
    {kErrWinVolWriteCounterNotCreated, 1619},
    {kErrWinVolLockSystem, 1620},
    {kErrWinVolAutopartClose, 1621},
    {kErrWinVolSetLetter, 1622},
    {kErrWinVolLetterNotCreated, 1623},
    {kErrWinVolLetterInfo, 1624},
    {kErrWinVolLocationsNotCreated, 1625},
    {kErrWinVolLocations1, 1626},
    {kErrWinVolLocationsMemory, 1627},
    {kErrWinVolLocations2, 1628},
    {kErrWinVolLocationsAnswerMemory, 1629},
    {kErrWinVolFlagsNotCreated, 1630},
    {kErrWinVolFlags, 1631},
    {kErrWinVolGuidNotCreated, 1632},
    {kErrWinVolGuid1, 1633},
    {kErrWinVolGuidShort, 1634},
    {kErrWinVolGuidIdMemory, 1635},
    {kErrWinVolGuid2, 1636},
    {kErrWinVolGuidMemory, 1637},
    {kErrWinVolPathNotCreated, 1638},
    {kErrWinVolPath, 1639},
    {kErrWinVolDevNameNotCreated, 1640},
    {kErrWinVolDevName, 1641},
    {kErrWinVolDevNameMemory, 1642},
    {kErrWinVolReadNoBuffer, 1643},
    {kErrWinVolReadNotCreated, 1644},
    {kErrWinVolRead, 1645},
    {kErrWinVolWriteNoBuffer, 1646},
    {kErrWinVolWriteNotCreated, 1647},
    {kErrWinVolWrite, 1648},
    {kErrWinVolUnknownOperation, 1649},
    {kErrSnapStart, 1650},
    {kErrSnapUnlock, 1651},
    {kErrSnapUnlockVolume, 1652},
    {kErrSnapParams, 1653},
    {kErrSnapIncompatible, 1654},
    {kErrSnapCreate, 1655},
    {kErrSnapAddVolume, 1656},
    {kErrSnapLock, 1657},
    {kErrSnapReadInfo, 1658},
    {kErrSnapInconsistent, 1659},
    {kErrSnapMemory, 1660},
    {kErrSnapBlockLimit, 1661},
    {kErrSnapSetBitmap, 1662},
    {kErrSnapVolumeStat, 1663},
    {kErrSnapFileIdsMemory, 1664},
    {kErrSnapFileIds, 1665},
    {kErrSnapTempFolder, 1666},
    {kErrSnapTempName, 1667},
    {kErrSnapTempCreate, 1668},
    {kErrSnapTempWrite, 1669},
    {kErrSnapTempShortWrite, 1670},
    {kErrSnapTempRead, 1671},
    {kErrSnapTempShortRead, 1672},
    {kErrSnapRead, 1673},
    {kErrSnapTempInfo, 1674},
    {kErrSnapNoStore, 1675},
};

// Kept out of the table because its error shares the code kErrSnapRead, whose row already leads to
// entry 1673.
constexpr uint32_t kDirectReadEntry = 1676;

// A record with one 64-bit parameter, "blocks".
struct BlocksRecord {
    // Has to stay the first member: the callbacks receive a pointer to the base record and cast it
    // to the whole one.
    Common::ErrorRecord base;
    uint64_t blocks;
};

void BlocksText(const Common::ErrorRecord* r, Common::WideString& out) {
    out.clear();
    // The record holds a reference to its text, which must be resolved against the record itself;
    // without a text the output stays empty.
    const auto* text = static_cast<const char16_t*>(Common::ErrorTextReference(r, r->text));
    if (text) out.assign(text);
}

uint64_t BlocksNumber(const Common::ErrorRecord* r, const char* name) {
    // An unknown or null name yields 0, which a caller cannot tell from a real count of 0.
    if (!name || std::strcmp(name, "blocks") != 0) return 0;
    return reinterpret_cast<const BlocksRecord*>(r)->blocks;
}

const char* BlocksNames(const Common::ErrorRecord*) { return "blocks"; }

const Common::ErrorRecordKind kBlocksKind = {Common::FreeErrorRecordMemory, Common::CloneErrorRecordBySize,
                                             BlocksText, BlocksNumber, Common::NoTextParameterA,
                                             Common::NoTextParameterW, BlocksNames};

}  // namespace

// The record is allocated at the size of BlocksRecord, so the count has room behind the base part,
// and `offset` names the field that refers to the text.
Common::Error BlockLimitError(uint32_t site1, uint32_t site2, uint64_t blocks) {
    const Common::ErrorText text = Common::ErrorText::Wide(VolumeCodeText(kErrSnapBlockLimit));
    const size_t offset = offsetof(Common::ErrorRecord, text);
    Common::ErrorRecord* record = Common::BuildErrorRecord(&kBlocksKind, site1, site2, kErrSnapBlockLimit,
                                                           sizeof(BlocksRecord), &text, &offset, 1);
    // When memory runs out, the builder can hand back the common out-of-memory record, which is no
    // BlocksRecord; writing the count into it would corrupt memory that is not ours. That record
    // is still returned as the error.
    if (record && record != Common::OutOfMemoryErrorRecord())
        reinterpret_cast<BlocksRecord*>(record)->blocks = blocks;
    return Common::Error(record);
}

// Scans the table from the top and returns null for an unlisted code, so callers must allow for a
// missing text. For kErrSnapBlockLimit it finds 1661 and returns the text of that entry.
const char16_t* VolumeCodeText(uint32_t code) {
    for (const VolumeCodeEntry& e : kVolumeCodes)
        if (e.code == code) return Common::MessageText(e.entry);
    return nullptr;
}

// Callers that test the code see an ordinary kErrSnapRead; only the text differs from what
// VolumeCodeText gives for it.
Fdisk::Error SnapshotDirectReadError(uint32_t site1, uint32_t site2) {
    return Fdisk::Error(site1, site2, kErrSnapRead, Common::MessageText(kDirectReadEntry));
}

}  // namespace Engine
