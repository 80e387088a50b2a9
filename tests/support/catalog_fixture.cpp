/*
 * Feeds message catalogs to the real loader from memory instead of from the program's resources.
 * The generated catalog file is read once, and a load temporarily swaps the global resource hook
 * for one that serves the given bytes, then puts the old hook back. The hook and the byte pointer
 * are shared globals, so loads must not overlap.
 */
#include "support/catalog_fixture.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "config/resource_stream.h"
#include "file/file_object.h"

namespace Testing {

namespace {

// Reads bytes that outlive it (the loader copies what it keeps).
class memory_file : public i_file, public sized_file {
public:
    explicit memory_file(const std::vector<unsigned char>& bytes) : bytes_(bytes) {}
    uint64_t rewind() override { return at_ = 0; }
    uint64_t size() override { return bytes_.size(); }
    void read(void* buffer, uint32_t length, uint32_t* done) override {
        // Cuts a request at the end of the data: with 10 bytes and position 8, asking for 4
        // delivers 2, and the next read delivers 0.
        size_t n = std::min<size_t>(length, bytes_.size() - at_);
        if (n) std::memcpy(buffer, bytes_.data() + at_, n);
        at_ += n;
        *done = uint32_t(n);
    }

private:
    const std::vector<unsigned char>& bytes_;
    size_t at_ = 0;
};

// Set only for the duration of a load; while it is null, OpenFromMemory finds nothing.
const std::vector<unsigned char>* g_Bytes;

Common::ResourceReader* OpenFromMemory(const char* name) {
    if (!g_Bytes || std::strcmp(name, Common::kMessageCatalogName) != 0) return nullptr;
    return new resource_stream(new memory_file(*g_Bytes));
}

}  // namespace

const std::vector<unsigned char>& ProductCatalogBytes() {
    // Read on the first call only. If the lambda throws, the static stays uninitialised and the
    // next call tries again.
    static const std::vector<unsigned char> bytes = [] {
        const char* build = std::getenv("WZT_BUILD");
        std::string path = std::string(build ? build : ".") + "/generated/wzt_cleanup.msg";
        // Read whole in one request: every driver program loads it at start.
        std::FILE* in = std::fopen(path.c_str(), "rb");
        if (!in) throw std::runtime_error("cannot read " + path);
        std::vector<unsigned char> bytes;
        bool ok = std::fseek(in, 0, SEEK_END) == 0;
        const long size = ok ? std::ftell(in) : -1;
        ok = size >= 0 && std::fseek(in, 0, SEEK_SET) == 0;
        if (ok) {
            bytes.resize(size_t(size));
            ok = std::fread(bytes.data(), 1, bytes.size(), in) == bytes.size();
        }
        std::fclose(in);
        if (!ok) throw std::runtime_error("cannot read " + path);
        return bytes;
    }();
    return bytes;
}

bool LoadCatalogBytes(const std::vector<unsigned char>& bytes, Common::MessageCatalog& owner) {
    ResourceOpenHook saved = g_ResourceOpenHook;
    g_ResourceOpenHook = OpenFromMemory;
    g_Bytes = &bytes;
    bool ok = Common::LoadMessageCatalog(Common::kMessageCatalogName, Common::g_MessageTable,
                                         Common::kMessageCount, owner);
    g_Bytes = nullptr;
    g_ResourceOpenHook = saved;
    return ok;
}

void EnsureProductCatalog() {
    // Static because the global table is used after this function returns, so its owner has to
    // live on.
    static Common::MessageCatalog catalog;
    // Tests that load catalogs of their own leave the table empty behind them.
    if (Common::g_CatalogBegin != nullptr) return;
    if (!LoadCatalogBytes(ProductCatalogBytes(), catalog))
        throw std::runtime_error("the product catalog did not load");
}

}  // namespace Testing
