// libFuzzer target: boot.ini texts parsed, walked and edited.  The first
// part of the input is the text; the bytes after a 0xFF 0x00 mark choose the
// edits.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <string>
#include <vector>

#include "os_inspection/bootini.h"

namespace {

// Keeps boot.ini text in memory and runs a parser over it, with edits chosen by the fuzz input.
// The store hands back the last text written, so a later Read sees earlier edits, while the loader
// bytes stay as first given. The entry point splits the input, collects entries from the parser,
// then applies up to 16 actions to the parser or to one of those entries.
class FuzzStore : public qzv::bootini_store {
public:
    FuzzStore(std::string text, std::string loader) : text_(std::move(text)), loader_(std::move(loader)) {}
    bool Read(std::string& text) override {
        text = text_;
        return true;
    }
    bool Write(const std::string& text) override {
        text_ = text;
        return true;
    }
    bool ReadLoader(std::string& bytes) override {
        bytes = loader_;
        return true;
    }

private:
    std::string text_, loader_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    // The explicit length 2 keeps the zero byte, at which a plain C string would end.
    const size_t mark = input.find(std::string("\xFF\x00", 2));
    const std::string text = input.substr(0, mark);
    // Without a mark the whole input is text and no edits follow. With a mark at 6 in 10 bytes,
    // the text is bytes 0 to 5 and the tail bytes 8 and 9.
    const std::string tail = mark == std::string::npos ? std::string() : input.substr(mark + 2);
    // The provider only points into tail, so tail must outlive it.
    FuzzedDataProvider provider(reinterpret_cast<const uint8_t*>(tail.data()), tail.size());

    auto parser = qzv::create_bootini_parser(std::make_unique<FuzzStore>(text, text));
    (void)parser->GetNumberingConvention();
    std::vector<std::unique_ptr<qzv::nt_boot_entry>> entries;
    for (auto it = parser->CreateIterator(); it->IsValid() && entries.size() < 64; it->Next())
        entries.push_back(it->GetEntry());
    // A full step uses five bytes, one for the action and four for the value; when they run short,
    // the value is built from what is left, or is 0.
    for (int step = 0; step < 16 && provider.remaining_bytes() > 0; ++step) {
        const uint8_t action = provider.ConsumeIntegral<uint8_t>();
        const uint32_t value = provider.ConsumeIntegral<uint32_t>();
        // The empty test avoids a modulo by zero. With 3 entries, a value of 7 picks index 1.
        qzv::nt_boot_entry* entry = entries.empty() ? nullptr : entries[value % entries.size()].get();
        uint32_t out32 = 0;
        switch (action % 12) {
            case 0: if (entry) (void)entry->SetOsBiosDisk(value); break;
            case 1: if (entry) (void)entry->SetOsPartitionNumber(value); break;
            case 2: if (entry) (void)entry->SetOsDiskSignature(value); break;
            case 3: if (entry) (void)parser->SetDefaultEntry(*entry); break;
            case 4: if (entry) (void)parser->SetDefaultEntrySaved(*entry); break;
            case 5: (void)parser->RestoreDefaultEntry(); break;
            case 6: (void)parser->SetTimeout(value); break;
            case 7: (void)parser->SetTimeoutSaved(value); break;
            case 8: (void)parser->RestoreTimeout(); break;
            case 9: (void)parser->GetDefaultEntry(); break;
            case 10:
                if (entry) {
                    (void)entry->GetOsBiosDisk(out32);
                    (void)entry->GetOsDiskSignature(out32);
                    (void)entry->GetOsPartitionNumber(out32);
                    (void)entry->GetSystemRoot();
                    (void)entry->GetBootSectorFile();
                    (void)entry->IsNtLoaderEntry();
                }
                break;
            default:
                // Only 11 of the remainders lands here. Entries from a fresh walk join the older
                // ones, so handles obtained before an edit stay in use after it.
                for (auto it = parser->CreateIterator(); it->IsValid() && entries.size() < 128; it->Next())
                    entries.push_back(it->GetEntry());
                break;
        }
    }
    return 0;
}
