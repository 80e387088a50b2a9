/*
 * Gives engine error codes their catalog text and carries the engine's log lines to one
 * replaceable sink. Log and GptLog format through VLog and differ only in the first word they
 * pass, while LogError hands an error's text to the sink directly. The sink is a plain global
 * without a lock, so it should be set before several threads log.
 */
#include "fdisk/fdisk_error.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "common/log_text.h"
#include "common/message_catalog.h"

namespace Fdisk {

namespace {

struct CodeEntry {
    uint32_t code;
    uint32_t entry;
};

// CodeText takes the first match, so a code belongs here once, though two codes may share a
// message, as the two with 1220 do. A code without a row, such as kErrNoPlex, has no text.
const CodeEntry kCodeTexts[] = {
    {kErrNotImplemented, 1140}, {kErrReadOnly, 1141}, {kErrOffline, 1142},
    {kErrInvalidParameter, 1156}, {kErrOutOfMemory, 1143},
    {kErrVarReadOnly, 1810}, {kErrVarTypeCast, 1808}, {kErrVarAbsent, 1809},
    {kErrRestartRequired, 1144}, {kErrSystemInfo, 1218}, {kErrNoStage, 1145}, {kErrNoVariable, 1152},
    {kErrNoComputer, 1146}, {kErrNoDisk, 1147}, {kErrNoPartition, 1148},
    {kErrNoDriver, 1149}, {kErrNoLayer, 1150}, {kErrNoVolume, 1151},
    {kErrInvalidIo, 1153}, {kErrSimulated, 1154},
    {kErrMbrCorrupt, 1157}, {kErrMbrNotFound, 1158}, {kErrMbrTableRead, 1159},
    {kErrMbrTooSmall, 1160}, {kErrMbrCrossing, 1161}, {kErrMbrNotAligned, 1162},
    {kErrMbrRead, 1163}, {kErrMbrPartitionNotFound, 1164}, {kErrMbrIdentify, 1165},
    {kErrMbrSlotsFull, 1166}, {kErrMbrUnsupported, 1167}, {kErrMbrCannotHide, 1168},
    {kErrMbrWrite, 1169}, {kErrMbrTableWrite, 1170}, {kErrMbrNoSpace, 1171},
    {kErrGptNoHeader, 1172}, {kErrGptOverrun, 1173}, {kErrGptInUse, 1174},
    {kErrGptRegion, 1175},
    {kErrDmRangeOverflow, 1200}, {kErrDmSubDiskFailed, 1201}, {kErrDmNoHealthyPlex, 1202},
    {kErrDmRedundancyLost, 1203}, {kErrDmInvalidPlexId, 1204}, {kErrDmPlexFailed, 1205},
    {kErrLdmUnsupportedIo, 1210}, {kErrLdmCorrupt, 1211}, {kErrLdmIo, 1212}, {kErrLdmVersion, 1213},
    {kErrLdmNoVdsInterface, 1214}, {kErrLdmVdsNotInitialized, 1215},
    {kErrLdmIndex, 1216}, {kErrLdmDiskType, 1217},
    {kErrLdmNotImplemented, 1219}, {kErrLdmNoDiskRecord, 1220}, {kErrLdmNoDisk, 1220},
    {kErrLdmParameter, 1221}, {kErrLdmNoSpace, 1222}, {kErrLdmForcedWay, 1223},
    {kErrLdmMultipleGroups, 1224}, {kErrLdmAutoRequest, 1225}, {kErrLdmNoGroup, 1226},
    {kErrLdmVdsRefresh, 1227}, {kErrLdmVdsRebind, 1228},
};

// The program's narrow log entry (which the object framework serves).
void ProgramLog(int level, uint32_t word1, uint32_t word2, const char* text) {
    Common::LogTextA(uint32_t(level), word1, word2, text);
}

// Initialised with a constant address, so logging already has its sink while static objects are
// being constructed.
LogSinkFunction g_sink = ProgramLog;

void VLog(uint32_t word1, const char* format, va_list args) {
    char buffer[1024];
    // The zero fill and the final terminator keep the buffer a valid string even when formatting
    // fails.
    std::memset(buffer, 0, sizeof buffer);
    std::vsnprintf(buffer, sizeof buffer, format, args);  // cuts at 1023
    buffer[1023] = 0;
    LogSink(word1, 0, buffer);
}

}  // namespace

const char16_t* CodeText(uint32_t code) {
    for (const CodeEntry& e : kCodeTexts)
        if (e.code == code) return Common::MessageText(e.entry);
    return nullptr;
}

// A null sink turns logging off; LogSink and LogError both test for it.
void SetLogSink(LogSinkFunction sink) { g_sink = sink; }
LogSinkFunction GetLogSink() { return g_sink; }

void LogSink(uint32_t word1, uint32_t word2, const char* text) {
    if (g_sink) g_sink(1, word1, word2, text);
}

void Log(const char* format, ...) {
    va_list args;
    va_start(args, format);
    VLog(16, format, args);
    va_end(args);
}

void GptLog(const char* format, ...) {
    va_list args;
    va_start(args, format);
    VLog(32, format, args);
    va_end(args);
}

// Bypasses VLog, so the text is not cut at 1023 characters and percent signs in it are not read as
// formats.
void LogError(const Common::Error& error) {
    if (error.IsEmpty() || !g_sink) return;
    std::u16string text = error.GetText();
    std::string narrow;
    // Each UTF-16 unit outside ASCII becomes one question mark, so a surrogate pair gives two.
    for (char16_t c : text) narrow.push_back(c < 0x80 ? char(c) : '?');
    g_sink(1, 16, 0, narrow.c_str());
}

}  // namespace Fdisk
