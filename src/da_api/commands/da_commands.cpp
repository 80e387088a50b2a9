// `DaApiCommand`: the one entry through which clients change the engine's
// state.  It clears the error word, compares instead of running while
// verifying, stores parameter arguments, runs the command of the table and
// records it in its canonical form when recording is on.
#include <algorithm>
#include <cstring>
#include <iterator>

#include "da_api/da_api.h"
#include "da_api/commands/da_handlers.h"
#include "da_api/operation/da_operation.h"
#include "da_api/commands/da_operation_commands.h"
#include "da_api/state/da_pending.h"
#include "da_api/state/da_saved_values.h"
#include "da_api/state/da_state.h"
#include "da_api/commands/disk_commands.h"
#include "da_api/commands/split_merge_commands.h"
#include "da_api/state/da_shared_values.h"
#include "engine/locks.h"

namespace DaApi {

namespace {

// The one code that leaves `context.error` alone on entry, so a cancel does not wipe out the error
// an earlier command left there.
constexpr int32_t kCodeCancel = 150;
// Still runs its handler while `context.verify` is set; each other code is only compared then.
constexpr int32_t kCodeConsistency = 152;
// Its argument is text, yet `TakesTextArgument` does not list it. While verifying, `DaApiCommand`
// therefore frees that text in a step of its own.
constexpr int32_t kCodeArchiveStepNow = 141;
// Bounds, both included, of the codes whose arguments are kept while `storeResizes` is on. The
// code minus 107 is the slot, so 138 lands in slot 31 and both stored arrays need 32 entries.
// Widening the range means growing the arrays with it.
constexpr int32_t kFirstStoredParameter = 107;
constexpr int32_t kLastStoredParameter = 138;
// These bounds match the first and last rows of the table. `DaApiCommand` looks up and records
// only codes from 2 to 352, so a row added outside them would be answered with `kDaUnknownCode`
// until the bound moves too.
constexpr int32_t kFirstCode = 2;
constexpr int32_t kLastCode = 352;

using N = Needs;

// Every command and query code with its keyword; handler null: the number
// is a query only here (or its command is another library part's).
const CommandRow kCommandTable[] = {
    {2, "active", N::kPartition, CmdActive},
    {3, "archive_check", N::kComputer, CmdArchiveStep},
    {4, "archive_pit_next", N::kComputer, CmdArchivePitNext},
    {5, "clear_flags", N::kNothing, CmdClearFlags},
    {6, "computer_archive", N::kNothing, CmdComputerArchive},
    {7, "computer_local", N::kNothing, CmdComputerLocal},
    {8, "context", N::kNothing, CmdContextChange},
    {9, "context_full", N::kNothing, CmdContextChange},
    {10, "context_none", N::kNothing, CmdContextChange},
    {11, "copy", N::kNothing, CmdContextNew},
    {12, "copy_create", N::kNothing, CmdContextNew},
    {13, "copy_full", N::kNothing, CmdContextNew},
    {14, "create", N::kNothing, CmdContextNew},
    {15, "create_group", N::kNothing, CmdCreateGroup},
    {16, "delete", N::kPartition, CmdDelete},
    {17, "default_group", N::kNothing, nullptr},
    {18, "easy_vol_disk", N::kComputer, CmdEasyVolDisk},
    {19, "file_start", N::kNothing, CmdFileStart},
    {20, "flush", N::kNothing, CmdFlush},
    {21, "next_disk", N::kDisk, CmdNextDisk},
    {22, "next_full", N::kNothing, CmdNextFull},
    {23, "next_iter", N::kNothing, CmdNextIter},
    {24, "open_local", N::kNothing, CmdOpenLocal},
    {25, "sync_disks", N::kNothing, CmdSyncDisks},
    {26, "force_check", N::kPartition, CmdForceCheck},
    {28, "archive_check_now", N::kComputer, CmdArchiveStep},
    {29, "backup_discard", N::kNothing, CmdBackupDiscard},
    {30, "backup_fast_check", N::kNothing, CmdBackupFastCheck},
    {31, "check", N::kPartition, CmdCheck},
    {32, "check_full", N::kPartition, CmdCheck},
    {33, "close_computer", N::kComputer, CmdCloseComputer},
    {34, "disk_check", N::kDisk, CmdDiskCheck},
    {35, "fast_check", N::kPartition, CmdFastCheck},
    {36, "flag", N::kPartition, CmdFlag},
    {37, "flush_resizes", N::kNothing, CmdFlushResizes},
    {38, "flush_cache", N::kPartition, CmdFlushCache},
    {39, "next_sort", N::kNothing, CmdNextSort},
    {40, "push_sort", N::kNothing, CmdPushSort},
    {44, "archive_check_pits", N::kComputer, CmdArchiveStep},
    {45, "archive_pit_cur", N::kComputer, CmdArchivePitCur},
    {46, "archive_pit_uuid", N::kComputer, CmdArchivePitUuid},
    {47, "clear_disk", N::kDisk, CmdClearDisk},
    {48, "computer", N::kNothing, CmdComputer},
    {49, "computer_remote", N::kNothing, CmdComputerRemote},
    {50, "computer_emulated", N::kNothing, CmdComputerEmulated},
    {51, "copy_disk", N::kNothing, CmdCopyDisk},
    {52, "copy_disk_dangerous", N::kNothing, CmdCopyDisk},
    {53, "copy_disk_lite", N::kNothing, CmdCopyDisk},
    {54, "copy_disk_new_sign", N::kNothing, CmdCopyDisk},
    {55, "copy_geometry", N::kNothing, CmdCopyGeometry},
    {56, "copy_mbr", N::kNothing, CmdCopyMbr},
    {57, "copy_mbr_dangerous", N::kNothing, CmdCopyMbr},
    {58, "copy_mbr_lite", N::kNothing, CmdCopyMbr},
    {59, "copy_mbr_new_sign", N::kNothing, CmdCopyMbr},
    {60, "current", N::kNothing, CmdCurrent},
    {61, "cur_disk", N::kNothing, CmdCurDisk},
    {62, "deploy", N::kDisk, CmdDeploy},
    {63, "disk_bios_num", N::kComputer, CmdDiskBiosNum},
    {64, "disk_num", N::kComputer, CmdDiskNum},
    {65, "disk_data", N::kDisk, CmdDiskData},
    {66, "disk_frzcore_num", N::kComputer, CmdDiskFrzcoreNum},
    {67, "easy_vol_show", N::kNothing, CmdEasyVolShow},
    {68, "file_delete", N::kNothing, CmdFileDelete},
    {69, "file_rename", N::kNothing, CmdFileRename},
    {70, "find_dir", N::kNothing, CmdFindDir},
    {71, "find_interior", N::kDisk, CmdFindInterior},
    {72, "hidden", N::kPartition, CmdHidden},
    {73, "holder", N::kNothing, CmdHolder},
    {74, "id", N::kNothing, CmdId},
    {75, "label", N::kPartition, CmdLabel},
    {76, "lba_flag", N::kDisk, CmdLbaFlag},
    {77, "letter", N::kPartition, CmdLetter},
    {78, "merge_init", N::kPartition, CmdMergeInit},
    {79, "merge_params", N::kPartition, CmdMergeParams},
    {80, "merge_set_path", N::kPartition, CmdMergeSetPath},
    {81, "merge_start", N::kPartition, CmdMergeStart},
    {82, "op_mark", N::kNothing, CmdOpMark},
    {83, "open_archive", N::kNothing, CmdOpenArchive},
    {84, "open_remote", N::kNothing, CmdOpenRemote},
    {85, "open_emulated", N::kNothing, CmdOpenEmulated},
    {86, "path", N::kNothing, nullptr},
    {87, "pop", N::kNothing, CmdPop},
    {88, "push", N::kNothing, CmdPush},
    {89, "split_add_path", N::kPartition, CmdSplitAddPath},
    {90, "split_del_path", N::kPartition, CmdSplitDelPath},
    {91, "split_init", N::kPartition, CmdSplitInit},
    {92, "split_params", N::kPartition, CmdSplitParams},
    {93, "split_percent", N::kPartition, CmdSplitPercent},
    {94, "split_start", N::kPartition, CmdSplitStart},
    {95, "strid_computer", N::kNothing, CmdPath},
    {96, "strid_disk", N::kNothing, CmdPath},
    {97, "strid_partition", N::kNothing, CmdPath},
    {98, "sup_index", N::kPartition, CmdSupIndex},
    {99, "system_restore", N::kComputer, CmdSystemRestore},
    {100, "type", N::kPartition, CmdType},
    {101, "user_data", N::kPartition, CmdUserData},
    {102, "user_op", N::kNothing, CmdUserOp},
    {103, "user_property", N::kNothing, CmdUserProperty},
    {104, "vol_system_restore", N::kPartition, CmdVolSystemRestore},
    {105, "wipe", N::kNothing, CmdWipe},
    {107, "index", N::kPartition, CmdIndex},
    {109, "align_mode", N::kNothing, CmdParameter},
    {110, "clone", N::kNothing, CmdParameter},
    {111, "format", N::kNothing, CmdParameter},
    {112, "disk", N::kNothing, CmdParameter},
    {113, "target", N::kNothing, CmdParameter},
    {114, "begin", N::kNothing, CmdParameter},
    {115, "bigend", N::kNothing, CmdParameter},
    {116, "block", N::kNothing, CmdParameter},
    {117, "block128", N::kNothing, CmdParameter},
    {118, "boot", N::kNothing, CmdParameter},
    {119, "fats", N::kNothing, CmdParameter},
    {120, "fs", N::kNothing, CmdParameter},
    {121, "full", N::kNothing, CmdParameter},
    {122, "inode_bytes", N::kNothing, CmdParameter},
    {123, "merge", N::kNothing, CmdParameter},
    {124, "merge_copy", N::kNothing, CmdParameter},
    {125, "merge_dir", N::kNothing, CmdParameter},
    {126, "nofit", N::kNothing, CmdParameter},
    {127, "opt_fat12", N::kNothing, CmdParameter},
    {128, "opt_ext2_sparse_super", N::kNothing, CmdParameter},
    {129, "opt_ext2_filetype", N::kNothing, CmdParameter},
    {130, "opt_ext2_dir_prealloc", N::kNothing, CmdParameter},
    {131, "opt_ext2_dir_index", N::kNothing, CmdParameter},
    {132, "opt_reiserfs_3_5", N::kNothing, CmdParameter},
    {133, "opt_xfs_4", N::kNothing, CmdParameter},
    {134, "primary", N::kNothing, CmdParameter},
    {135, "root_entries", N::kNothing, CmdParameter},
    {136, "size", N::kNothing, CmdParameter},
    {137, "undelete", N::kNothing, CmdParameter},
    {141, "archive_check_pits_now", N::kComputer, CmdArchiveStep},
    {142, "archive_speed", N::kComputer, CmdArchiveSpeed},
    {143, "backup_commit", N::kNothing, CmdBackupCommit},
    {144, "backup_disk", N::kDisk, CmdBackupDisk},
    {145, "backup_op_mode", N::kNothing, CmdBackupOpMode},
    {146, "backup_params", N::kNothing, CmdBackupParams},
    {147, "backup_part", N::kPartition, CmdBackupPart},
    {148, "backup_prelock", N::kNothing, CmdBackupPrelock},
    {149, "backup_speed", N::kNothing, CmdBackupSpeed},
    {150, "cancel_flag", N::kNothing, CmdCancelFlag},
    {151, nullptr, N::kComputer, CmdClientWord},
    {152, "consistency", N::kNothing, CmdConsistency},
    {153, "deact_part", N::kNothing, nullptr},
    {154, "discard_redo", N::kNothing, CmdDiscardRedo},
    {155, "disk_bios_num_emu", N::kDisk, CmdDiskBiosNumEmu},
    {156, "disk_bios_num_emu_active", N::kDisk, CmdDiskBiosNumEmuActive},
    {157, "disk_has_bios_num_emu", N::kDisk, CmdDiskHasBiosNumEmu},
    {158, "disk_lock", N::kDisk, CmdDiskLock},
    {159, "disk_lock_skip", N::kDisk, CmdDiskLock},
    {160, "disk_migrated", N::kDisk, CmdDiskMigrated},
    {161, "disk_next", N::kNothing, CmdDiskNext},
    {162, "disk_restored", N::kDisk, CmdDiskRestored},
    {163, "error", N::kNothing, CmdError},
    {164, "lock", N::kPartition, CmdLock},
    {165, "lock_force_reboot", N::kNothing, CmdLockForceReboot},
    {166, "lock_part_struc", N::kDisk, CmdLockPartStruc},
    {167, "mount_letter", N::kPartition, CmdMountLetter},
    {168, "no_relock", N::kNothing, CmdNoRelock},
    {169, "op_merge", N::kNothing, CmdOptionFlag},
    {170, "op_mode", N::kNothing, CmdOpMode},
    {171, "op_next", N::kNothing, CmdOpNext},
    {172, "op_part", N::kNothing, CmdOptionFlag},
    {173, "original", N::kNothing, CmdOptionFlag},
    {174, "progress_check", N::kNothing, CmdProgressCheck},
    {175, "refresh_allow", N::kNothing, CmdRefreshAllow},
    {176, "refresh_prevent", N::kNothing, CmdRefreshPrevent},
    {177, "restored", N::kPartition, CmdRestored},
    {178, "sort_advanced", N::kNothing, CmdSort},
    {179, "sort_computer", N::kNothing, CmdSort},
    {180, "sort_descending", N::kNothing, CmdSort},
    {181, "sort_disk", N::kNothing, CmdSort},
    {182, "sort_letters", N::kNothing, CmdSort},
    {183, "sort_method", N::kNothing, CmdSort},
    {184, "sort_number", N::kNothing, CmdSort},
    {185, "sort_numbers", N::kNothing, CmdSort},
    {186, "sort_skipfree", N::kNothing, CmdSort},
    {187, "stack_mark", N::kNothing, nullptr},
    {188, "store_resizes", N::kNothing, CmdStoreResizes},
    {189, "strid", N::kNothing, CmdPath},
    {190, "tmp", N::kNothing, CmdTmp},
    {191, "trace_disk", N::kNothing, CmdTraceDisk},
    {192, "trace_sector", N::kNothing, CmdTraceSector},
    {193, "vol_unsup_ps", N::kNothing, CmdVolUnsupPs},
    {197, "adv_boot", N::kNothing, nullptr},
    {198, "archive_index", N::kNothing, nullptr},
    {199, "archive_pit_desc", N::kNothing, nullptr},
    {200, "archive_pit_time", N::kNothing, nullptr},
    {201, "archive_pit_type", N::kNothing, nullptr},
    {202, "blocks", N::kNothing, nullptr},
    {203, "blocks_bad", N::kNothing, nullptr},
    {204, "blocks_free", N::kNothing, nullptr},
    {205, "blocks_free_dyn", N::kNothing, nullptr},
    {206, "can_mount", N::kNothing, nullptr},
    {207, "can_set_letter", N::kNothing, nullptr},
    {208, "computer_common_error", N::kNothing, nullptr},
    {209, "context_op", N::kNothing, nullptr},
    {210, "desired_align_mode", N::kNothing, nullptr},
    {211, "desired_begin", N::kNothing, nullptr},
    {212, "desired_block", N::kNothing, nullptr},
    {213, "desired_fats", N::kNothing, nullptr},
    {214, "desired_fs", N::kNothing, nullptr},
    {215, "desired_inode", N::kNothing, nullptr},
    {216, "desired_opt_fat12", N::kNothing, nullptr},
    {217, "desired_opt_ext2_sparse_super", N::kNothing, nullptr},
    {218, "desired_opt_ext2_filetype", N::kNothing, nullptr},
    {219, "desired_opt_ext2_dir_prealloc", N::kNothing, nullptr},
    {220, "desired_opt_ext2_dir_index", N::kNothing, nullptr},
    {221, "desired_opt_reiserfs_3_5", N::kNothing, nullptr},
    {222, "desired_opt_xfs_4", N::kNothing, nullptr},
    {223, "desired_root", N::kNothing, nullptr},
    {224, "desired_size", N::kNothing, nullptr},
    {225, "devs_blk", N::kNothing, nullptr},
    {226, "devs_char", N::kNothing, nullptr},
    {227, "dirs", N::kNothing, nullptr},
    {228, "disk_archive_pit", N::kNothing, nullptr},
    {229, "disk_bios_edd", N::kNothing, nullptr},
    {230, "disk_bios_ext", N::kNothing, nullptr},
    {231, "disk_bios_hdd", N::kNothing, nullptr},
    {232, "disk_controller_desc", N::kNothing, nullptr},
    {233, "disk_counter_read", N::kNothing, nullptr},
    {234, "disk_counter_write", N::kNothing, nullptr},
    {235, "disk_devname", N::kNothing, nullptr},
    {236, "disk_flag", N::kNothing, nullptr},
    {237, "disk_has_bios_num", N::kNothing, nullptr},
    {238, "disk_hw_serial", N::kNothing, nullptr},
    {239, "disk_iface_type", N::kNothing, nullptr},
    {240, "disk_iface_host", N::kNothing, nullptr},
    {241, "disk_iface_bus", N::kNothing, nullptr},
    {242, "disk_iface_target", N::kNothing, nullptr},
    {243, "disk_is_bios_ext", N::kNothing, nullptr},
    {244, "disk_is_copied", N::kNothing, nullptr},
    {245, "disk_is_mbr_ext", N::kNothing, nullptr},
    {246, "disk_is_present", N::kNothing, nullptr},
    {247, "disk_is_read_write", N::kNothing, nullptr},
    {248, "disk_is_removable", N::kNothing, nullptr},
    {249, "disk_model", N::kNothing, nullptr},
    {250, "disk_msdos_size1", N::kNothing, nullptr},
    {251, "disk_nt_serial", N::kNothing, nullptr},
    {252, "disk_nt_signature", N::kNothing, nullptr},
    {253, "disk_nt_size1", N::kNothing, nullptr},
    {254, "disk_object", N::kNothing, nullptr},
    {255, "disk_size1", N::kNothing, nullptr},
    {256, "disk_speed", N::kNothing, nullptr},
    {257, "disk_sysname", N::kNothing, nullptr},
    {258, "disk_underlayer_ldm_part_struc", N::kNothing, nullptr},
    {259, "disk_unsup", N::kNothing, nullptr},
    {260, "disks", N::kNothing, nullptr},
    {262, "ext_part_start", N::kNothing, nullptr},
    {263, "fat", N::kNothing, nullptr},
    {264, "fat_type", N::kNothing, nullptr},
    {265, "fifos", N::kNothing, nullptr},
    {266, "files", N::kNothing, nullptr},
    {267, "free", N::kNothing, nullptr},
    {268, "free_begin", N::kNothing, nullptr},
    {269, "free_dyn", N::kNothing, nullptr},
    {270, "free_letters", N::kNothing, nullptr},
    {271, "free_size", N::kNothing, nullptr},
    {272, "fs_error", N::kNothing, nullptr},
    {273, "fs_error_text", N::kNothing, nullptr},
    {274, "fs_len", N::kNothing, nullptr},
    {275, "fs_size", N::kNothing, nullptr},
    {276, "fs_warnings", N::kNothing, nullptr},
    {277, "full_begin", N::kNothing, nullptr},
    {278, "full_size", N::kNothing, nullptr},
    {279, "history_len", N::kNothing, nullptr},
    {280, "inode", N::kNothing, nullptr},
    {281, "inodes", N::kNothing, nullptr},
    {282, "inodes_free", N::kNothing, nullptr},
    {283, "is_context", N::kNothing, nullptr},
    {284, "is_context_filled", N::kNothing, nullptr},
    {285, "is_creatable", N::kNothing, nullptr},
    {286, "is_creatable_log", N::kNothing, nullptr},
    {287, "is_creatable_pri", N::kNothing, nullptr},
    {288, "is_free", N::kNothing, nullptr},
    {289, "is_free_known", N::kNothing, nullptr},
    {290, "is_fs_archive", N::kNothing, nullptr},
    {291, "is_mbr", N::kNothing, nullptr},
    {292, "is_partition", N::kNothing, nullptr},
    {293, "is_primary_locked", N::kNothing, nullptr},
    {294, "is_table", N::kNothing, nullptr},
    {295, "is_type_present", N::kNothing, nullptr},
    {296, "is_volume", N::kNothing, nullptr},
    {297, "journal", N::kNothing, nullptr},
    {298, "ldm_vol_guid", N::kNothing, nullptr},
    {299, "letter_flags", N::kNothing, nullptr},
    {300, "linked_id", N::kNothing, nullptr},
    {301, "links_hard", N::kNothing, nullptr},
    {302, "links_sym", N::kNothing, nullptr},
    {303, "linux_ide", N::kNothing, nullptr},
    {304, "max_cyl", N::kNothing, nullptr},
    {305, "max_cyl_pts", N::kNothing, nullptr},
    {306, "max_head", N::kNothing, nullptr},
    {307, "max_sect", N::kNothing, nullptr},
    {308, "maximum", N::kNothing, nullptr},
    {309, "minimum", N::kNothing, nullptr},
    {310, "need_reboot_after", N::kNothing, nullptr},
    {311, "need_reboot_before", N::kNothing, nullptr},
    {312, "need_reboot_obligatory_after", N::kNothing, nullptr},
    {313, "number", N::kNothing, nullptr},
    {314, "op_code", N::kNothing, nullptr},
    {315, "op_duration", N::kNothing, nullptr},
    {316, "op_len", N::kNothing, nullptr},
    {317, "opt_ext2_large_file", N::kNothing, nullptr},
    {318, "opt_ext2_ext_attr", N::kNothing, nullptr},
    {319, "opt_ext2_meta_bg", N::kNothing, nullptr},
    {320, "opt_ext2_resize_inode", N::kNothing, nullptr},
    {321, "os_unlocked", N::kNothing, nullptr},
    {322, "parameter", N::kNothing, nullptr},
    {324, "primary_group_guid", N::kNothing, nullptr},
    {325, "primary_group_name", N::kNothing, nullptr},
    {326, "resizer_error", N::kNothing, nullptr},
    {327, "resizer_error_text", N::kNothing, nullptr},
    {328, "root_used", N::kNothing, nullptr},
    {329, "safe_shrink_size", N::kNothing, nullptr},
    {330, "sector_size", N::kNothing, nullptr},
    {331, "sernum", N::kNothing, nullptr},
    {332, "sockets", N::kNothing, nullptr},
    {333, "sort_size", N::kNothing, nullptr},
    {334, "stack_len", N::kNothing, nullptr},
    {335, "struct_errs", N::kNothing, nullptr},
    {336, "unusable_fs", N::kNothing, nullptr},
    {338, "useful", N::kNothing, nullptr},
    {339, "vol_devname", N::kNothing, nullptr},
    {340, "vol_flags", N::kNothing, nullptr},
    {342, "vol_location_cnt", N::kNothing, nullptr},
    {343, "vol_locations", N::kNothing, nullptr},
    {344, "vol_sector_size", N::kNothing, nullptr},
    {345, "vol_sysname", N::kNothing, nullptr},
    {347, "vol_write_counter", N::kNothing, nullptr},
    {351, "commit", N::kNothing, nullptr},
    {352, "use_bare_metal", N::kNothing, CmdUseBareMetal},
};

// Codes that are never recorded.
bool NeverRecorded(int32_t code) { return (code >= 28 && code <= 40) || (code >= 141 && code <= 193); }

// Text arguments that the command takes over when it is not recorded and
// not replayed (a recorded node owns its argument).
bool TakesTextArgument(int32_t code) {
    // A code belongs here only if its argument is text handed over by the caller, since
    // `FreeUnkeptArgument` frees whatever this accepts. A missing code would leave its text
    // unfreed by that function, and a wrong one would free a number as if it were an address.
    return code == 44 || code == 68 || code == 69 || code == 75 || code == 80 || code == 89 || code == 90 ||
           code == 125;
}

// The property commands, which a prepared operation takes in before its
// partition exists (in direct mode it is made when the operation closes).
bool TakenByPrepared(int32_t code) {
    // The code is tested first, so `PreparedOnCurrent` is asked just for these seven commands. Any
    // other command that needs a partition must pass one of the remaining tests in `NeedsMet`.
    return (code == 2 || code == 26 || code == 72 || code == 75 || code == 77 || code == 100 || code == 107) &&
           PreparedOnCurrent();
}

// Checks the row's need before the handler runs. On failure it puts the matching code in
// `context.error` and answers false; on success it leaves the error word untouched. Handlers lean
// on this: `CmdBackupDisk` dereferences `CurrentDisk()` with no test of its own, which holds
// because its row says `kDisk`.
bool NeedsMet(Needs needs, int32_t code) {
    DaOperationContext& context = Context();
    switch (needs) {
    case Needs::kComputer:
        if (context.CurrentComputer()) return true;
        context.error = kDaNoComputer;
        return false;
    case Needs::kDisk:
        if (context.CurrentDisk()) return true;
        context.error = kDaNoDisk;
        return false;
    case Needs::kPartition:
        // Passing here does not promise a current holder, because a prepared operation is enough.
        // A handler with the need `kPartition` must cope with a null `CurrentHolder()`, as
        // `CmdBackupPart` does. Example: code 75 with no holder but a prepared operation passes
        // through `TakenByPrepared`, while code 36 in that state passes only if
        // `IsPreparedHolder()` is true.
        if (context.CurrentHolder() || context.IsPreparedHolder() || TakenByPrepared(code)) return true;
        // A delete of a new partition not placed yet drops its operation.
        if (code == 16 && PreparedOnCurrent()) return true;
        // Reached when there is no holder, no prepared holder and no prepared operation that would
        // accept this code.
        context.error = kDaNoPartition;
        return false;
    case Needs::kNothing:
        break;
    }
    // Reached for `kNothing`, the one need that asks for no selection at all.
    return true;
}

// A text or block argument that no pending-command node and no replay
// keeps is the command's to free: once it ran, or instead of running it.
void FreeUnkeptArgument(int32_t code, uint64_t argument) {
    const DaOperationContext& context = Context();
    // A non-zero `direct` or `recordOperations` means the argument belongs to a node being
    // replayed, and freeing it here would leave that node with a dangling address. The other
    // reasons for not recording, such as `readOnly`, `loopMode` or `noRecord`, are deliberately
    // absent: no node keeps the argument then, so it has to be freed.
    if (context.direct != 0 || context.recordOperations != 0) return;
    // Text and block are exclusive branches, so an argument is freed at most once here even if
    // both tests would accept its code. Arguments that are plain numbers match neither and are
    // left alone.
    if (TakesTextArgument(code)) DaApiFreeText(ArgumentText(argument));
    else if (ArgumentIsBlock(code)) FreeBlockArgument(code, argument);
}

// Asked after the handler has run, so it sees the `recordCode` and `leaveOut` the handler left in
// the call as well as any mode the handler switched. It tests the recorded form, not the code the
// client sent: a call for code 36 whose handler set `recordCode` to 100 would not be held back by
// `NeverRecorded`.
bool RecordingOn(const CommandCall& call) {
    const DaOperationContext& context = Context();
    const DaModuleState& module = Module();
    // Each condition is enough on its own to stop recording. With all flags clear, code 75 is
    // recorded, while 147 is not because it lies between 141 and 193. The tests on `direct` and
    // `recordOperations` also keep a replay from recording its own commands again.
    return !NeverRecorded(call.recordCode) && context.recordOperations == 0 && !context.readOnly &&
           !context.direct && !call.leaveOut && !context.loopMode && !module.backupLoopOn && !module.noRecord;
}

}  // namespace

// A binary search, so the table must stay sorted by ascending code with no code twice. A row put
// in the wrong place could make itself or other rows impossible to find, without any error at
// build time.
const CommandRow* FindCommandRow(int32_t code) {
    const CommandRow* end = std::end(kCommandTable);
    const CommandRow* row = std::lower_bound(std::begin(kCommandTable), end, code,
                                             [](const CommandRow& r, int32_t c) { return r.code < c; });
    // `lower_bound` gives the first row whose code is not smaller, which for a gap is the next
    // row: 27 lands on the row of 28. The equality test turns that into null, and the test against
    // `end` covers codes above 352.
    return row != end && row->code == code ? row : nullptr;
}

const char* DaApiKeyword(int32_t code) {
    const CommandRow* row = FindCommandRow(code);
    // Null has two causes: the code has no row, or its row has no keyword, as with 151. Callers
    // cannot tell the two apart from this answer.
    return row ? row->keyword : nullptr;
}

// The reverse of `DaApiKeyword`. It answers 0 for a null or unknown keyword, which cannot be
// mistaken for a hit because the codes of the table start at 2. The comparison is exact, including
// case.
int32_t DaApiCodeOfKeyword(const char* keyword) {
    if (!keyword) return 0;
    // Must agree with the table's row for this keyword, which also carries 263; changing one
    // without the other would make the two directions of the lookup differ.
    if (std::strcmp(keyword, "fat") == 0) return 263;
    // The table is ordered by code, not by keyword, so this has to walk the rows one after
    // another. The null test must come before `strcmp`, which may not be given a null pointer; the
    // row of 151 has none to compare.
    for (const CommandRow& row : kCommandTable)
        if (row.keyword && std::strcmp(row.keyword, keyword) == 0) return row.code;
    return 0;
}

// Failures are reported through `context.error`, not through the return value, which is the
// handler's result or, for a recorded command, what recording answered. Apart from the verify
// branch there is no early return: even an unknown code or an unmet need goes on to the end, where
// the argument's ownership is settled.
uint64_t DaApiCommand(int32_t code, uint32_t low, uint32_t high) {
    DaOperationContext& context = Context();
    DaModuleState& module = Module();
    if (code != kCodeCancel) context.error = kDaOk;
    // Cleared for each code, cancel included, so that a stop request left by an earlier command
    // does not end this one. It has to come before the handler, or a stop that the handler sets
    // would be lost.
    context.stop = 0;
    CommandCall call;
    call.code = code;
    // The argument travels as two 32-bit halves so that it can hold an address on 64-bit builds.
    // Widening `high` before the shift is needed, since shifting a 32-bit value by 32 is
    // undefined. With `high` 1 and `low` 2 the argument is 0x100000002.
    call.argument = (uint64_t(high) << 32) | low;
    // The recorded form starts out equal to the call itself. The handler receives the call by
    // reference and may replace the code or the argument with the canonical ones before they are
    // recorded below.
    call.recordCode = code;
    call.recordArgument = call.argument;

    // While verifying, the argument is the value the client expects, and the query with the same
    // code supplies the actual one. The handler does not run, so the state the client is checking
    // is not changed by the command.
    if (context.verify && code != kCodeConsistency) {
        const uint64_t expected = DaApiQuery(code);
        // Assigned after the query, so it replaces any error the query itself may have set. All 64
        // bits count: for an answer of 5, `low` 5 with `high` 0 matches, while `low` 5 with `high`
        // 1 gives `kDaVerifyMismatch`.
        context.error = call.argument != expected ? kDaVerifyMismatch : kDaOk;
        // Nothing runs and nothing is recorded: an argument handed over
        // would be lost.
        FreeUnkeptArgument(code, call.argument);
        // This second free depends on 141 being absent from `TakesTextArgument`. Adding it there
        // would free the same text twice whenever nothing is replayed or direct.
        if (code == kCodeArchiveStepNow) {
            DaApiFreeText(ArgumentText(call.argument));  // the step's own, whatever the mode
        } else if (code == kCodeUserOp && call.argument != 0 && context.direct == 0 &&
                   context.recordOperations == 0) {
            // The argument of this command is the address of a client object, which is released
            // rather than freed as text. The conditions mirror `FreeUnkeptArgument`: during a
            // replay or in direct mode the object is still needed by its keeper, and a null
            // address has nothing to release.
            reinterpret_cast<DaClientCommand*>(uintptr_t(call.argument))->Release();
        }
        // The same 0 comes back for a match and for a mismatch, so the caller has to read the
        // error word to learn the outcome.
        return 0;
    }
    // The value is kept in addition to running the command, not instead of it, and before the
    // handler is even looked up. What is stored is the argument as the client sent it, untouched
    // by any change the handler makes to the call.
    if (module.storeResizes && code >= kFirstStoredParameter && code <= kLastStoredParameter) {
        // Slots count from the first stored code: 107 goes to slot 0, 114 to slot 7 and 136 to
        // slot 29. A later command with the same code overwrites its slot.
        module.storedParameters[code - kFirstStoredParameter] = call.argument;
        // The separate mark tells a parameter stored as 0 from one that was never stored.
        module.storedSet[code - kFirstStoredParameter] = 1;
    }
    // Codes outside the bounds, such as 0 or 400, become a null row without a search and so end up
    // like a gap inside the table.
    const CommandRow* row = code >= kFirstCode && code <= kLastCode ? FindCommandRow(code) : nullptr;
    // Covers both a code with no row, such as 27, and a row without a handler, such as 17, which
    // exists here only for its keyword.
    if (!row || !row->handler) {
        context.error = kDaUnknownCode;
    } else if (NeedsMet(row->needs, code)) {
        // Runs only once the row's need is met; otherwise `NeedsMet` has already set the error.
        // This must stay ahead of the recording decision, which depends on the fields the handler
        // fills in.
        row->handler(call);
    }

    uint64_t result = call.result;
    // The bounds are checked on the code the client sent, while `RecordingOn` judges the code to
    // be recorded. The answer also decides who owns the argument: a recorded node keeps it,
    // otherwise the branch below has to free it.
    const bool recorded = code >= kFirstCode && code <= kLastCode && RecordingOn(call);
    if (recorded) {
        // Commands undone earlier could be redone only on top of the old sequence, so they are
        // dropped before a new command is added to it.
        DaApiDropRedo();
        // Has to be asked before this command is recorded, because the test is about whether a
        // recorded command already exists. Holder locks are released only when there is none yet,
        // so later commands of the same sequence do not release them again; `noRelock` turns the
        // release off altogether.
        if (!module.noRelock && !DaApiFirstRecordedCommand()) Engine::ReleaseAllHolderLocks(kReleaseWrite);
        // From here the node owns the argument, which is why this branch frees nothing. The value
        // returned replaces the handler's result for the caller.
        result = DaApiRecordCommand(call.recordCode, call.recordArgument);
        // One call may leave several records. They follow the main one in the order the handler
        // listed them, and their return values are dropped, so the caller still receives that of
        // the main record.
        for (const RecordedForm& form : call.alsoRecorded) DaApiRecordCommand(form.code, form.argument);
    } else {
        // Nobody else keeps the text or block: the command frees it.
        FreeUnkeptArgument(code, call.argument);
    }
    return result;
}

}  // namespace DaApi
