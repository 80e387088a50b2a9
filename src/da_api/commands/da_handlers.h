// The handlers of the command table, by file: selection, modes and stored
// values, changes.
#pragma once

#include "da_api/commands/da_dispatch.h"

namespace Engine {
class Computer;
// An incomplete type is enough for the pointer parameter of IterationSkips; code that reads the
// disk's members needs the full definition.
class Disk;
class Holder;
}

namespace DaApi {

// ---- selection (da_select_commands.cpp) ---------------------------------
// Whether the stepping commands pass over the object on `disk`.
bool IterationSkips(const Engine::Disk* disk);
// Each handler keeps the exact CommandHandler signature so that its address can stand in a
// CommandRow. It returns void, so whatever it yields goes back through the call: the value in
// result, a different canonical form in recordCode and recordArgument, further commands in
// alsoRecorded, and leaveOut when it is not to be recorded.
void CmdComputerArchive(CommandCall& call);
void CmdBackupDiscard(CommandCall& call);
void CmdBackupFastCheck(CommandCall& call);
void CmdBackupCommit(CommandCall& call);
void CmdBackupDisk(CommandCall& call);
void CmdBackupOpMode(CommandCall& call);
void CmdBackupParams(CommandCall& call);
void CmdBackupPart(CommandCall& call);
void CmdBackupPrelock(CommandCall& call);
void CmdBackupSpeed(CommandCall& call);
void CmdComputerLocal(CommandCall& call);
void CmdEasyVolDisk(CommandCall& call);
void CmdNextDisk(CommandCall& call);
void CmdNextFull(CommandCall& call);
void CmdNextIter(CommandCall& call);
void CmdOpenLocal(CommandCall& call);
void CmdNextSort(CommandCall& call);
void CmdComputer(CommandCall& call);
void CmdComputerRemote(CommandCall& call);
void CmdComputerEmulated(CommandCall& call);
void CmdCurrent(CommandCall& call);
void CmdCurDisk(CommandCall& call);
void CmdDiskBiosNum(CommandCall& call);
void CmdDiskNum(CommandCall& call);
void CmdDiskFrzcoreNum(CommandCall& call);
void CmdFindDir(CommandCall& call);
void CmdFindInterior(CommandCall& call);
void CmdHolder(CommandCall& call);
// Ids do not stay tied to one object: ResetEngine rewinds the id counter before it rescans, so an
// id kept from before a refresh may name another partition afterwards.
void CmdId(CommandCall& call);
void CmdOpenRemote(CommandCall& call);
void CmdOpenEmulated(CommandCall& call);
void CmdOpenArchive(CommandCall& call);
void CmdSupIndex(CommandCall& call);
void CmdDiskNext(CommandCall& call);
void CmdCloseComputer(CommandCall& call);
void CmdPath(CommandCall& call);

// ---- modes and stored values (da_mode_commands.cpp) ---------------------
void CmdArchiveStep(CommandCall& call);  // 3, 28, 44, 141
// Rows may share a handler, as the four codes noted at CmdArchiveStep do; call.code then tells
// them apart, for example 28 from 44.
void CmdArchivePitNext(CommandCall& call);
void CmdArchivePitCur(CommandCall& call);
void CmdArchivePitUuid(CommandCall& call);
void CmdClearFlags(CommandCall& call);
void CmdCreateGroup(CommandCall& call);
void CmdFlush(CommandCall& call);
void CmdSyncDisks(CommandCall& call);
void CmdForceCheck(CommandCall& call);
void CmdCheck(CommandCall& call);
void CmdFastCheck(CommandCall& call);
void CmdFlag(CommandCall& call);
void CmdFlushResizes(CommandCall& call);
void CmdFlushCache(CommandCall& call);
void CmdPushSort(CommandCall& call);
void CmdDiskData(CommandCall& call);
void CmdEasyVolShow(CommandCall& call);
void CmdOpMark(CommandCall& call);
void CmdPop(CommandCall& call);
void CmdPush(CommandCall& call);
void CmdUserData(CommandCall& call);
void CmdUserProperty(CommandCall& call);
void CmdArchiveSpeed(CommandCall& call);
void CmdCancelFlag(CommandCall& call);
void CmdClientWord(CommandCall& call);
void CmdConsistency(CommandCall& call);
void CmdDiscardRedo(CommandCall& call);
void CmdDiskLock(CommandCall& call);
void CmdDiskRestored(CommandCall& call);
void CmdError(CommandCall& call);
// Holder locks do not outlast a refresh or a close: DaApiRefreshState and DaApiClose both release
// them all, after the engine reset.
void CmdLock(CommandCall& call);
void CmdLockForceReboot(CommandCall& call);
void CmdLockPartStruc(CommandCall& call);
void CmdNoRelock(CommandCall& call);
void CmdOptionFlag(CommandCall& call);
void CmdOpMode(CommandCall& call);
void CmdOpNext(CommandCall& call);
void CmdProgressCheck(CommandCall& call);
void CmdRefreshAllow(CommandCall& call);
void CmdRefreshPrevent(CommandCall& call);
void CmdRestored(CommandCall& call);
// Rescan hands Module().holderOrderRule to the engine before its walk and builds the holder order
// at its end. DaApiInit resets that rule only while the module is not open.
void CmdSort(CommandCall& call);
void CmdStoreResizes(CommandCall& call);
void CmdTmp(CommandCall& call);
void CmdTraceDisk(CommandCall& call);
void CmdTraceSector(CommandCall& call);
void CmdUseBareMetal(CommandCall& call);

// ---- changes (da_change_commands.cpp) -----------------------------------
void CmdActive(CommandCall& call);
// ResetEngine discards the engine's table changes before its rescan, so the rescan starts from the
// state of the disks.
void CmdDelete(CommandCall& call);
void CmdHidden(CommandCall& call);
void CmdLabel(CommandCall& call);
void CmdLbaFlag(CommandCall& call);
// The free letters are saved once per open, before the first rescan, and ResetEngine goes back to
// that saved set.
void CmdLetter(CommandCall& call);
void CmdType(CommandCall& call);
void CmdIndex(CommandCall& call);

// ---- disk and volume state (volume_state_commands.cpp) -----------------
void CmdSystemRestore(CommandCall& call);
// A refresh or close sets handler state 2 on every computer, so the System Restore state is asked
// for again; ResetEngine alone does not do this.
void CmdVolSystemRestore(CommandCall& call);
void CmdDiskBiosNumEmu(CommandCall& call);
void CmdDiskBiosNumEmuActive(CommandCall& call);
void CmdDiskHasBiosNumEmu(CommandCall& call);
void CmdDiskMigrated(CommandCall& call);
void CmdMountLetter(CommandCall& call);
void CmdVolUnsupPs(CommandCall& call);

// ---- split and merge (split_merge_commands.cpp) -------------------------
void CmdMergeInit(CommandCall& call);
// A declaration here does not make a command reachable: a CommandRow must hold the handler's
// address, and a row with a null handler supplies only a keyword.
void CmdMergeParams(CommandCall& call);
void CmdMergeSetPath(CommandCall& call);
void CmdMergeStart(CommandCall& call);
void CmdSplitAddPath(CommandCall& call);
void CmdSplitDelPath(CommandCall& call);
void CmdSplitInit(CommandCall& call);
void CmdSplitParams(CommandCall& call);
void CmdSplitPercent(CommandCall& call);
void CmdSplitStart(CommandCall& call);

}  // namespace DaApi
