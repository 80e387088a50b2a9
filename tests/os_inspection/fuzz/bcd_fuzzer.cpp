// Fuzz target: a boot store from arbitrary hive bytes, every entry read,
// then the parser's edits on a writable open, and everything read again.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "../../config/fuzz/memory_hive_dir.h"
#include "config/registry/raw_reg_key.h"
#include "os_inspection/vista_boot_store.h"

namespace {

using FuzzSupport::one_file_dir;
using namespace qzv;

// Runs one hive image through three passes that share a byte buffer: read-only, writable, then
// read-only again over whatever the writable pass left. Each pass walks the entries, reads the
// default one and attempts the same edits, whatever the open mode. Return values are mostly
// ignored, since the target looks for crashes rather than wrong answers.
constexpr int kMaxEntries = 64;   // a damaged key list may claim any count

void ReadEntry(nt_boot_entry& entry) {
    uint32_t number = 0;
    uint64_t start = 0;
    (void)entry.GetDescription();
    (void)entry.GetOsBiosDisk(number);
    (void)entry.GetOsDiskSignature(number);
    (void)entry.GetLoaderDiskSignature(number);
    (void)entry.GetOsPartitionStart(start);
    (void)entry.GetLoaderPartitionStart(start);
    (void)entry.GetOsPartitionNumber(number);
    (void)entry.GetLoaderPartitionNumber(number);
    (void)entry.GetLoaderPath();
    (void)entry.GetSystemRoot();
    (void)entry.IsNtLoaderEntry();
    (void)entry.IsLegacyLoaderEntry();
}

// Declaration order matters: locals are destroyed in reverse, so the entries and iterator go
// before the parser, and the parser before the directory its key was opened from.
void Run(const std::shared_ptr<std::vector<uint8_t>>& bytes, bool read_only) {
    one_file_dir dir(bytes);
    vista_bmgr_parser_base parser(std::shared_ptr<Fdisk::RegKey>(RawRegKey::Open(&dir, u"BCD", read_only)));
    std::unique_ptr<nt_boot_iterator> it = parser.CreateIterator();
    std::vector<std::unique_ptr<nt_boot_entry>> entries;
    // A null entry still advances n, so the cap bounds the steps taken and not just the entries
    // kept.
    for (int n = 0; it && it->IsValid() && n < kMaxEntries; it->Next(), ++n) {
        std::unique_ptr<nt_boot_entry> entry = it->GetEntry();
        if (!entry) continue;
        ReadEntry(*entry);
        entries.push_back(std::move(entry));
    }
    if (std::unique_ptr<nt_boot_entry> standard = parser.GetDefaultEntry()) ReadEntry(*standard);
    if (entries.empty()) return;
    nt_boot_entry& first = *entries.front();
    uint64_t start = 0;
    // The new start always differs from the one read, such as 2049 for 2048; the largest value
    // wraps to 0.
    if (first.GetOsPartitionStart(start)) (void)first.SetOsPartitionStart(start + 1);
    (void)first.SetOsDiskSignature(0x1234);
    (void)first.SetLoaderPartitionNumber(2);
    (void)parser.SetDefaultEntrySaved(*entries.back());
    (void)parser.SetBootOnceEntry(first);
    (void)parser.SetTimeoutSaved(3);
    (void)parser.RestoreDefaultEntry();
    (void)parser.RestoreTimeout();
    (void)parser.SetTimeout(10);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Copied because libFuzzer's input must not be modified.
    auto bytes = std::make_shared<std::vector<uint8_t>>(data, data + size);
    Run(bytes, true);
    Run(bytes, false);   // written back when the parser goes
    Run(bytes, true);
    return 0;
}
