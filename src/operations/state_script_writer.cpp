/*
 * Turns an engine's collected state and recorded commands into script text, appended to the
 * caller's string. Computers, disks and partitions are written in nested order, and that order
 * carries meaning: a line belongs to the nearest disk or computer line above it. The command
 * writer starts with the state section and adds the trace values, the commands and the closing
 * word. Fields must keep the order in which the reader takes them.
 */
#include "operations/script_arguments.h"
#include "operations/script_names.h"
#include "operations/script_text.h"
#include "operations/state_script.h"

namespace Operations {

namespace {

constexpr int32_t kQueryTraceDisk = 191;
constexpr int32_t kQueryTraceSector = 192;

// The separator goes before the number, so fields can be chained after any word and a line does
// not end in a blank.
void AppendField(std::string& text, uint64_t value) {
    text += ' ';
    AppendScriptNumber(text, value);
}

bool IsLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

void AppendComputerLine(std::string& text, const DaScriptComputerRecord& computer) {
    switch (computer.kind) {
    case DaScriptComputerKind::kLocal:
        text += "computer";
        AppendField(text, computer.id);
        break;
    case DaScriptComputerKind::kArchive:
        text += "archive";
        AppendField(text, computer.id);
        break;
    case DaScriptComputerKind::kEmulated:
        text += "emulated";
        AppendField(text, computer.id);
        // The quotes keep a name with spaces or "=" in one token.
        text += " \"";
        text += computer.emulatedName;
        text += '"';
        break;
    }
    text += '\n';
}

// The line itself does not say whether it belongs to an archive. The reader knows that from the
// computer line, so the layout must follow the same flag.
void AppendDiskLine(std::string& text, const DaScriptDiskRecord& disk, bool archive) {
    if (disk.easyVolumes) {
        text += "easy_volumes";
        AppendField(text, disk.number);
        if (archive) {
            AppendField(text, disk.archiveDiskIndex);
        }
    } else {
        text += "disk";
        AppendField(text, disk.number);
        AppendField(text, disk.sectorSize);
        if (archive) {
            AppendField(text, disk.archiveDiskIndex);
        } else {
            AppendField(text, disk.mbrCodeChecksum);
            AppendField(text, disk.biosDrive);
            AppendField(text, disk.sectorsPerTrack);
            AppendField(text, disk.lastHead);
            AppendField(text, disk.lastSector);
        }
    }
    text += '\n';
}

// Id 5, type 7, start 1, size 6, no letter, access 1 and flags 0 give "5 7 1 6 * 1 0"; on an easy
// volume the GUID replaces type, start and size.
void AppendPartitionLine(std::string& text, const DaScriptPartitionRecord& partition, bool easyVolume) {
    AppendScriptNumber(text, partition.id);
    if (easyVolume) {
        text += ' ';
        AppendLetterHex(text, partition.volumeGuid, sizeof(partition.volumeGuid));
    } else {
        AppendField(text, partition.type);
        AppendField(text, partition.start);
        AppendField(text, partition.size);
    }
    text += ' ';
    // Other characters cannot be written as they are: a space would be skipped as a separator and
    // shift the fields, and a NUL would end the text for the reader.
    text += IsLetter(partition.letter) ? partition.letter : '*';
    AppendField(text, partition.access);
    AppendField(text, partition.fileSystemFlags);
    text += '\n';
}

}  // namespace

int WriteDaStateScript(std::string& text, uint32_t computerId, DaScriptEngine& engine) {
    DaScriptState state;
    // Collected before anything is appended, so a failure leaves the text as it was.
    const int collected = engine.CollectState(computerId, state);
    if (collected != 0) {
        return collected;
    }
    text += "[state]\nversion 1\nid_new";
    AppendField(text, state.savedCreatedIdCounter);
    text += '\n';
    for (const DaScriptComputerRecord& computer : state.computers) {
        AppendComputerLine(text, computer);
        const bool archive = computer.kind == DaScriptComputerKind::kArchive;
        for (const DaScriptDiskRecord& disk : computer.disks) {
            AppendDiskLine(text, disk, archive);
            if (disk.lockMainTable) {
                // Must follow its disk line, because the reader applies it to the current disk.
                text += "lock_mbr\n";
            }
            for (const DaScriptPartitionRecord& partition : disk.partitions) {
                AppendPartitionLine(text, partition, disk.easyVolumes);
            }
        }
    }
    return 0;
}

int WriteDaCommandScript(std::string& text, uint32_t computerId, DaScriptEngine& engine) {
    // The caller's string may already hold text; a failure below cuts back to this length and no
    // further.
    const size_t lengthBefore = text.size();
    const int stateResult = WriteDaStateScript(text, computerId, engine);
    if (stateResult != 0) {
        return stateResult;
    }
    // Still a state record for the reader, which expects disk, then sector, before "[commands]".
    text += "trace";
    AppendField(text, engine.Query(kQueryTraceDisk));
    AppendField(text, engine.Query(kQueryTraceSector));
    text += "\n[commands]\n";
    for (const DaScriptRecordedCommand& command : engine.RecordedCommands()) {
        const char* name = DaCommandNameOfCode(command.code);
        if (name == nullptr) {
            // A code without a name has no line the reader could take back:
            // writing it under another name would replay something else.
            // Nor may a part of the script stay behind: read back, it would
            // replay the commands before this one and leave temporary mode on.
            text.resize(lengthBefore);
            engine.RefreshState();
            return 3;
        }
        text += name;
        if (DaArgumentEncodingOf(command.code) != DaArgumentEncoding::kNone) {
            text += ' ';
            AppendDaArgument(text, command.code, command.argument);
        }
        text += '\n';
    }
    // Written even when no command was recorded, so that an empty command section reads back as
    // complete.
    text += "commit\n";
    engine.RefreshState();
    return 0;
}

}  // namespace Operations
