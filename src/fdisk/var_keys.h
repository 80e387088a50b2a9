// The constant keys under which the engine's named variables are stored.
#pragma once

#include "fdisk/named_vars.h"

namespace Fdisk {
namespace Keys {

// Identity keys
extern const NamedVars::VarKey kStageID;
// The Computer constructor puts StageID in its bag but not this key. A computer's own id is read
// with GetId.
extern const NamedVars::VarKey kComputerID;
extern const NamedVars::VarKey kDiskGroupID;
extern const NamedVars::VarKey kDiskID;
extern const NamedVars::VarKey kVolumeID;
extern const NamedVars::VarKey kDriverID;
extern const NamedVars::VarKey kPortionID;
extern const NamedVars::VarKey kRealOperation;
extern const NamedVars::VarKey kRemoveCleanup;
extern const NamedVars::VarKey kPSDriverFactory;

// Disk property keys
extern const NamedVars::VarKey kSectorSize;
// Holds an AdvancedLocus object, which an old-engine disk builds from sectors per track, highest
// head and last sector, in that order.
extern const NamedVars::VarKey kAdvancedLocus;
// The default is a signed int 0, whereas the defaults for host, bus and target are unsigned, so
// keep to int when reading it.
extern const NamedVars::VarKey kBIOS_NUMBER;
// Stored as the HDInterfaceType enum, not as a plain unsigned int, and read back by that type in
// ApplyErrorSimulation. The default is kInterfaceUnknown, which is 0.
extern const NamedVars::VarKey kHDInterfaceType;
// Host, bus and target are unsigned int. With the interface type they form the address by which
// simulated errors are matched to a disk.
extern const NamedVars::VarKey kHDInterfaceHost;
extern const NamedVars::VarKey kHDInterfaceBus;
extern const NamedVars::VarKey kHDInterfaceTarget;
// A std::string, while PhysicalName and HWSerialNumber are std::u16string. The three default to
// empty, and the old-engine disk leaves them so.
extern const NamedVars::VarKey kModel;
extern const NamedVars::VarKey kPhysicalName;
extern const NamedVars::VarKey kHWSerialNumber;
extern const NamedVars::VarKey kNtSerial;
// Defaults to unsigned 0 and is not filled from the old disk, so a 0 may just mean that nothing
// was set.
extern const NamedVars::VarKey kOrdinal;
extern const NamedVars::VarKey kMajor;
extern const NamedVars::VarKey kMinor;
// A bool taken from the computer that owns the old disk, or false when there is no owner. The
// common disk defaults do not include it, so code that handles other kinds of disk must allow for
// its absence.
extern const NamedVars::VarKey kEmulated;
extern const NamedVars::VarKey kCorrupted;

// Dynamic-volume request keys
extern const NamedVars::VarKey kVolumeType;
extern const NamedVars::VarKey kVolumeSize;
extern const NamedVars::VarKey kNumberOfMirrors;
extern const NamedVars::VarKey kStripeSize;
extern const NamedVars::VarKey kType;
extern const NamedVars::VarKey kOpRequest;
extern const NamedVars::VarKey kDriveHint;
extern const NamedVars::VarKey kBreakMirror;
extern const NamedVars::VarKey kAddMirror;
extern const NamedVars::VarKey kRemoveMirror;
extern const NamedVars::VarKey kReplaceColumn;
extern const NamedVars::VarKey kPlexIndex;
extern const NamedVars::VarKey kStripeIndex;
extern const NamedVars::VarKey kModifyVolumeType;
extern const NamedVars::VarKey kReactivateVolume;
// The portion a dynamic-volume change names.
extern const NamedVars::VarKey kChangedPortion;
extern const NamedVars::VarKey kWindowsLdm;
extern const NamedVars::VarKey kInitWindowsLdm;
extern const NamedVars::VarKey kImportForeign;
extern const NamedVars::VarKey kLdmLuid;
extern const NamedVars::VarKey kGroupGuid;
extern const NamedVars::VarKey kPrimaryGroupGuid;
extern const NamedVars::VarKey kPrimaryGroupName;
extern const NamedVars::VarKey kRetainingVolume;
extern const NamedVars::VarKey kForceRawMode;
extern const NamedVars::VarKey kAutomaticAlign;
extern const NamedVars::VarKey kAutomaticLayout;
extern const NamedVars::VarKey kAutoStrategy;

// Plex keys
extern const NamedVars::VarKey kPlexTypeName;
extern const NamedVars::VarKey kLayoutName;
extern const NamedVars::VarKey kChunkSize;
extern const NamedVars::VarKey kComposite;
extern const NamedVars::VarKey kPlexStatus;
extern const NamedVars::VarKey kVolumeStatus;

// Portion keys
extern const NamedVars::VarKey kStart;
extern const NamedVars::VarKey kSize;
extern const NamedVars::VarKey kPrimaryFlag;
extern const NamedVars::VarKey kHiddenFlag;
extern const NamedVars::VarKey kBeginAligned;
extern const NamedVars::VarKey kActiveBootStatus;

// Single keys
extern const NamedVars::VarKey kOldDiskList;
// An unsigned int from the old disk's GetDiskNumber. The engine disk's id comes from GetIdNumber
// instead, so do not use this value to look a disk up by id. It has no default.
extern const NamedVars::VarKey kDiskNumber;

// GPT entry keys
extern const NamedVars::VarKey kPartitionType;
extern const NamedVars::VarKey kFriendlyName;
extern const NamedVars::VarKey kFlagPartitionAsHardwarePart;

// File-system creation keys
extern const NamedVars::VarKey kFS;
extern const NamedVars::VarKey kBlockSize;
extern const NamedVars::VarKey kReservedSectors;
extern const NamedVars::VarKey kFATCount;
extern const NamedVars::VarKey kRootSize;
extern const NamedVars::VarKey kEnable64KClusters;
extern const NamedVars::VarKey kBytesPerInode;
extern const NamedVars::VarKey kFSOptions;
extern const NamedVars::VarKey kFSOptionsMask;
extern const NamedVars::VarKey kDisableFitting;
extern const NamedVars::VarKey kMinimizeSize;
extern const NamedVars::VarKey kNewSerialNumber;
extern const NamedVars::VarKey kExtPartitionStart;
extern const NamedVars::VarKey kDoNotFixGeometry;
extern const NamedVars::VarKey kMergeDirName;
extern const NamedVars::VarKey kCallback;
extern const NamedVars::VarKey kSetVolumeLabel;
extern const NamedVars::VarKey kVolumeLabel;

// Scheme-kind keys (reserved)
extern const NamedVars::VarKey kUnsupPS;
extern const NamedVars::VarKey kRawPS;
extern const NamedVars::VarKey kSFPS;
extern const NamedVars::VarKey kMbrPS;
extern const NamedVars::VarKey kLdmPS;
extern const NamedVars::VarKey kGptPS;
extern const NamedVars::VarKey kApplePS;
extern const NamedVars::VarKey kMdPS;

}  // namespace Keys
}  // namespace Fdisk
