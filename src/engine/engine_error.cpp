/*
 * Translates object-model error codes into message catalog texts. EngineError calls EngineCodeText
 * while building an error, so the text is attached at the point of failure.
 */
#include "engine/engine_error.h"

#include "common/message_catalog.h"

namespace Engine {
namespace {

// Pairs an error code with the number of its text in the message catalog.
struct CodeEntry {
    uint32_t code;
    uint32_t entry;
};

// Row order carries no meaning because the search is linear, but the first match wins, so a code
// should appear once. A new error code needs a row here, or its errors carry a null text.
const CodeEntry kCodes[] = {
    {kErrBaseDiskCount, 1240},     {kErrZeroSectorSize, 1241},   {kErrSectorSizeNotPowerOf2, 1242},
    {kErrSectorBufferAlloc, 1243}, {kErrSignatureNoDisk, 1244},  {kErrSignatureRead, 1245},
    {kErrSignatureDisable, 1246},  {kErrBaseVolumeCount, 1247},  {kErrEmulatedCount, 1248},
    {kErrEmulatedParameters, 1249}, {kErrEmulatedMemory, 1250},  {kErrEmulatedConstruction, 1251},
    {kErrBaseOpInt, 1252},         {kErrRemovedDisk, 1253},      {kErrEasyVolAccess, 1254},
    {kErrEmulatedNoBuffer, 1255},  {kErrEmulatedNotOpen, 1256},  {kErrTableWrite, 1257},
    {kErrTableWriteRead, 1258},    {kErrEntryRange, 1259},       {kErrBaseVolOpInt, 1260},
    {kErrBaseVolLockFull, 1261},   {kErrBaseVolTmpUnlock, 1262}, {kErrBaseVolUmount, 1263},
    {kErrBaseVolGetFlags, 1264},   {kErrSmartLockPending, 1265}, {kErrSmartLockFailed, 1266},
    {kErrSmartLockDismount, 1267}, {kErrTmpUnlockMixed, 1268},   {kErrTmpUnlockLocked, 1269},
    {kErrArchiveNoImage, 1380},    {kErrArchivePlainNoImage, 1381}, {kErrArchivePlainIo, 1382},
    {kErrLocationSystemPath, 1383}, {kErrLocationNoRecords, 1384}, {kErrLocationNoMachine, 1385},
    {kErrLocationNotMirror, 1386}, {kErrLocationLdmType, 1387},   {kErrLocationNoDir, 1388},
    {kErrLocationVolumeIndex, 1389}, {kErrLocationOpenVolume, 1390},
};

}  // namespace

// For example, kErrZeroSectorSize finds entry 1241 and returns that catalog text.
const char16_t* EngineCodeText(uint32_t code) {
    for (const CodeEntry& e : kCodes)
        if (e.code == code) return Common::MessageText(e.entry);
    return nullptr;
}

}  // namespace Engine
