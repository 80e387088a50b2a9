// The live service of this build (platform files).  Where no library can
// be loaded (natively) the start-up fails at its first step and the entries
// of LdmWinServiceWithoutTable do nothing.
#pragma once

#include "fdisk/ldm/ldm_win_api.h"

namespace Fdisk {

class LdmWinServiceWithoutTable : public LdmWinService {
public:
    bool PatchImport() override { return false; }
    void RestoreImport() override {}
    bool StartConfigThread(LdmWinApi&) override { return false; }
    void CreateConfigThread(LdmWinApi&) override {}
    void Submit(uint32_t, LdmWinBlock&) override {}
    void ReleaseResult(LdmWinWord) override {}
    void LockConfig() override {}
    void UnlockConfig() override {}
    Common::Layout::ByteView RootGroup() override { return {}; }
    Common::Layout::ByteView FindGroup(const std::string&) override { return {}; }
    void StartGroups(Cursor&) override {}
    Common::Layout::ByteView NextGroup(Cursor&) override { return {}; }
    void StartObjects(Common::Layout::ByteView, Cursor&) override {}
    LdmWinElement NextObject(Cursor&) override { return {}; }
    void StartDisks(Cursor&) override {}
    LdmWinElement NextDisk(Cursor&) override { return {}; }
    uint32_t NewEvent() override { return 0; }
};

LdmWinService& LiveLdmWinService();

}  // namespace Fdisk
