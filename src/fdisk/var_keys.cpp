/*
 * Defines the constant keys that name the engine's properties, each made from a text name and a
 * second value of 0. The include is needed for linking: a const object at namespace scope has
 * internal linkage unless an earlier declaration says extern, and the header supplies that
 * declaration. Static initialisers in another source must not rely on these keys being built yet,
 * unless VarKey is constant-initialised.
 */
#include "fdisk/var_keys.h"

namespace Fdisk {
namespace Keys {

// Identity keys
const NamedVars::VarKey kStageID("StageID", 0);
const NamedVars::VarKey kComputerID("ComputerID", 0);
const NamedVars::VarKey kDiskGroupID("DiskGroupID", 0);
const NamedVars::VarKey kDiskID("DiskID", 0);
const NamedVars::VarKey kVolumeID("VolumeID", 0);
const NamedVars::VarKey kDriverID("DriverID", 0);
// A volume's bag is expected to hold a value under this text and under Size.
const NamedVars::VarKey kPortionID("PortionID", 0);
const NamedVars::VarKey kRealOperation("RealOperation", 0);
const NamedVars::VarKey kRemoveCleanup("RemoveCleanup", 0);
const NamedVars::VarKey kPSDriverFactory("PSDriverFactory", 0);

// Disk property keys
const NamedVars::VarKey kSectorSize("SectorSize", 0);
const NamedVars::VarKey kAdvancedLocus("AdvancedLocus", 0);
// The underscore and capitals are part of the stored text, unlike the mixed case of its
// neighbours.
const NamedVars::VarKey kBIOS_NUMBER("BIOS_NUMBER", 0);
const NamedVars::VarKey kHDInterfaceType("HDInterfaceType", 0);
const NamedVars::VarKey kHDInterfaceHost("HDInterfaceHost", 0);
const NamedVars::VarKey kHDInterfaceBus("HDInterfaceBus", 0);
// Host, bus and target make up the disk address together with the interface type. A bag holds them
// as four separate entries, and ApplyErrorSimulation puts them together.
const NamedVars::VarKey kHDInterfaceTarget("HDInterfaceTarget", 0);
const NamedVars::VarKey kModel("Model", 0);
const NamedVars::VarKey kPhysicalName("PhysicalName", 0);
const NamedVars::VarKey kHWSerialNumber("HWSerialNumber", 0);
// A number by default, while HWSerialNumber above holds text, so the two serials are separate
// entries of different types.
const NamedVars::VarKey kNtSerial("NtSerial", 0);
const NamedVars::VarKey kOrdinal("Ordinal", 0);
const NamedVars::VarKey kMajor("Major", 0);
const NamedVars::VarKey kMinor("Minor", 0);
const NamedVars::VarKey kEmulated("Emulated", 0);
// Not among the default disk properties. The old-engine disk puts false here when it is built.
const NamedVars::VarKey kCorrupted("Corrupted", 0);

// Dynamic-volume request keys
const NamedVars::VarKey kVolumeType("VolumeType", 0);
const NamedVars::VarKey kVolumeSize("VolumeSize", 0);
const NamedVars::VarKey kNumberOfMirrors("NumberOfMirrors", 0);
const NamedVars::VarKey kStripeSize("StripeSize", 0);
// The bare text Type is a separate entry from VolumeType above and PartitionType below, so a value
// put under one is not found under another.
const NamedVars::VarKey kType("Type", 0);
const NamedVars::VarKey kOpRequest("OpRequest", 0);
const NamedVars::VarKey kDriveHint("DriveHint", 0);
const NamedVars::VarKey kBreakMirror("BreakMirror", 0);
const NamedVars::VarKey kAddMirror("AddMirror", 0);
// Break, add and remove are three entries, so the keys themselves do not stop a bag from holding
// more than one.
const NamedVars::VarKey kRemoveMirror("RemoveMirror", 0);
const NamedVars::VarKey kReplaceColumn("ReplaceColumn", 0);
const NamedVars::VarKey kPlexIndex("PlexIndex", 0);
const NamedVars::VarKey kStripeIndex("StripeIndex", 0);
const NamedVars::VarKey kModifyVolumeType("ModifyVolumeType", 0);
const NamedVars::VarKey kReactivateVolume("ReactivateVolume", 0);
// The one key whose text is not its constant's name without the k. The entry is stored as portion,
// in lower case, so a search for ChangedPortion in stored names finds nothing, and it is distinct
// from PortionID.
const NamedVars::VarKey kChangedPortion("portion", 0);
const NamedVars::VarKey kWindowsLdm("WindowsLdm", 0);
const NamedVars::VarKey kInitWindowsLdm("InitWindowsLdm", 0);
const NamedVars::VarKey kImportForeign("ImportForeign", 0);
const NamedVars::VarKey kLdmLuid("LdmLuid", 0);
const NamedVars::VarKey kGroupGuid("GroupGuid", 0);
// The primary group's GUID has its own entry, apart from GroupGuid above.
const NamedVars::VarKey kPrimaryGroupGuid("PrimaryGroupGuid", 0);
const NamedVars::VarKey kPrimaryGroupName("PrimaryGroupName", 0);
const NamedVars::VarKey kRetainingVolume("RetainingVolume", 0);
const NamedVars::VarKey kForceRawMode("ForceRawMode", 0);
const NamedVars::VarKey kAutomaticAlign("AutomaticAlign", 0);
const NamedVars::VarKey kAutomaticLayout("AutomaticLayout", 0);
const NamedVars::VarKey kAutoStrategy("AutoStrategy", 0);

// Plex keys
const NamedVars::VarKey kPlexTypeName("PlexTypeName", 0);
const NamedVars::VarKey kLayoutName("LayoutName", 0);
const NamedVars::VarKey kChunkSize("ChunkSize", 0);
const NamedVars::VarKey kComposite("Composite", 0);
const NamedVars::VarKey kPlexStatus("PlexStatus", 0);
const NamedVars::VarKey kVolumeStatus("VolumeStatus", 0);

// Portion keys
const NamedVars::VarKey kStart("Start", 0);
// Plain Size is the text a volume's bag must carry. VolumeSize, RootSize and MinimizeSize are
// other entries.
const NamedVars::VarKey kSize("Size", 0);
const NamedVars::VarKey kPrimaryFlag("PrimaryFlag", 0);
const NamedVars::VarKey kHiddenFlag("HiddenFlag", 0);
const NamedVars::VarKey kBeginAligned("BeginAligned", 0);
const NamedVars::VarKey kActiveBootStatus("ActiveBootStatus", 0);

// Single keys
const NamedVars::VarKey kOldDiskList("OldDiskList", 0);
const NamedVars::VarKey kDiskNumber("DiskNumber", 0);

// GPT entry keys
const NamedVars::VarKey kPartitionType("PartitionType", 0);
const NamedVars::VarKey kFriendlyName("FriendlyName", 0);
const NamedVars::VarKey kFlagPartitionAsHardwarePart("FlagPartitionAsHardwarePart", 0);

// File-system creation keys
const NamedVars::VarKey kFS("FS", 0);
const NamedVars::VarKey kBlockSize("BlockSize", 0);
const NamedVars::VarKey kReservedSectors("ReservedSectors", 0);
const NamedVars::VarKey kFATCount("FATCount", 0);
const NamedVars::VarKey kRootSize("RootSize", 0);
const NamedVars::VarKey kEnable64KClusters("Enable64KClusters", 0);
const NamedVars::VarKey kBytesPerInode("BytesPerInode", 0);
const NamedVars::VarKey kFSOptions("FSOptions", 0);
const NamedVars::VarKey kFSOptionsMask("FSOptionsMask", 0);
const NamedVars::VarKey kDisableFitting("DisableFitting", 0);
const NamedVars::VarKey kMinimizeSize("MinimizeSize", 0);
const NamedVars::VarKey kNewSerialNumber("NewSerialNumber", 0);
const NamedVars::VarKey kExtPartitionStart("ExtPartitionStart", 0);
const NamedVars::VarKey kDoNotFixGeometry("DoNotFixGeometry", 0);
const NamedVars::VarKey kMergeDirName("MergeDirName", 0);
const NamedVars::VarKey kCallback("Callback", 0);
const NamedVars::VarKey kSetVolumeLabel("SetVolumeLabel", 0);
// SetVolumeLabel and VolumeLabel are two entries, and filling one leaves the other as it was.
const NamedVars::VarKey kVolumeLabel("VolumeLabel", 0);

// Scheme-kind keys (reserved)
const NamedVars::VarKey kUnsupPS("UnsupPS", 0);
const NamedVars::VarKey kRawPS("RawPS", 0);
const NamedVars::VarKey kSFPS("SFPS", 0);
const NamedVars::VarKey kMbrPS("MbrPS", 0);
const NamedVars::VarKey kLdmPS("LdmPS", 0);
const NamedVars::VarKey kGptPS("GptPS", 0);
const NamedVars::VarKey kApplePS("ApplePS", 0);
const NamedVars::VarKey kMdPS("MdPS", 0);

}  // namespace Keys
}  // namespace Fdisk
