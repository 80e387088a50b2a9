// One table of registry cases run against the three key models: the engine's
// keys over the live registry, the configuration layer's keys over the live
// registry and the engine's keys over an offline hive.  Each row states what
// every model gives, so the documented differences stand side by side.
//
// Run by registry_models_wine.sh, which seeds the live registry (reg add and
// reg import, in the program's own view and different data in the other one)
// and a hive (the same .reg text merged by hivexregedit), and afterwards
// checks the hive this program wrote with hivexregedit.  Live writes are
// checked here with the registry functions in both views and with reg query
// /reg:32 and /reg:64.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/text.h"
#include "config/registry/common_win_reg_key.h"
#include "config/registry/raw_reg_key.h"
#include "config/registry/win_reg_key.h"
#include "file/nt_dir.h"
#include "file/win32_dir.h"
#include "support/catalog_fixture.h"
#include "windows/layer.h"

using Fdisk::NamedVars::Var;

namespace {

// Below HKEY_LOCAL_MACHINE for the live models, below the root for the hive.
const char16_t kLiveBase[] = u"Software\\WztModels";
const char16_t kHiveBase[] = u"WztModels";

#ifdef _WIN64
constexpr REGSAM kOwnView = KEY_WOW64_32KEY;
constexpr REGSAM kOtherView = KEY_WOW64_64KEY;
#else
constexpr REGSAM kOwnView = 0;
constexpr REGSAM kOtherView = 0;
#endif

const wchar_t* Wide(const std::u16string& text) { return reinterpret_cast<const wchar_t*>(text.c_str()); }

// Texts as the table writes them: a NUL shows as "\0".
std::string Show(const std::u16string& text) {
    std::string out;
    for (char16_t c : text) {
        if (c == 0)
            out += "\\0";
        else
            out += c < 128 ? char(c) : '?';
    }
    return out;
}

std::string Hex(const void* data, size_t size) {
    std::string out;
    char part[4];
    for (size_t i = 0; i < size; ++i) {
        std::snprintf(part, sizeof part, "%02x", static_cast<const uint8_t*>(data)[i]);
        out += part;
    }
    return out;
}

std::string ErrorText(const Common::Error& error) {
    char text[32];
    std::snprintf(text, sizeof text, "error 0x%X", unsigned(error.Code()));
    return text;
}

// The value as the system holds it: "type:bytes".
bool StoredLive(const std::u16string& key, const std::u16string& name, REGSAM view, std::string* out) {
    HKEY h;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, Wide(key), 0, KEY_READ | view, &h) != ERROR_SUCCESS) return false;
    DWORD type = 0, size = 0;
    LONG rc = RegQueryValueExW(h, Wide(name), nullptr, &type, nullptr, &size);
    std::vector<BYTE> data(size + 1);
    if (rc == ERROR_SUCCESS) rc = RegQueryValueExW(h, Wide(name), nullptr, &type, data.data(), &size);
    RegCloseKey(h);
    if (rc != ERROR_SUCCESS) return false;
    *out = std::to_string(type) + ":" + Hex(data.data(), size);
    return true;
}

std::string RegQuery(const std::u16string& key, const wchar_t* view_switch) {
    const std::wstring command = L"reg query \"HKLM\\" + std::wstring(Wide(key)) + L"\" " + view_switch + L" 2>&1";
    FILE* pipe = _wpopen(command.c_str(), L"r");
    std::string out;
    char buffer[1024];
    size_t n;
    while (pipe && (n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    if (pipe) _pclose(pipe);
    return out;
}

// ---- the models behind one face ---------------------------------------------

class Model {
public:
    virtual ~Model() = default;
    // The value `name` of the key `path` below the base, as text.
    virtual std::string Read(const std::u16string& path, const std::u16string& name, bool expand) = 0;
    virtual std::string Write(const std::u16string& path, const std::u16string& name, const Var& engine,
                              const Common::RegValueData& config, bool expand) = 0;
    // "none", an error, or the opened key's name.
    virtual std::string OpenKey(const std::u16string& path) = 0;
    virtual std::string CreateKey(const std::u16string& path) = 0;
    virtual void DeleteKey(const std::u16string& path, const std::u16string& name) = 0;
    // The engine's keys report nothing (""), the configuration layer's an error.
    virtual std::string ForceDeleteKey(const std::u16string& path, const std::u16string& name) = 0;
    // The sub-key names of `path`, joined by ",".
    virtual std::string SubKeys(const std::u16string& path) = 0;
};

// The engine's model: live (WinRegKey) or offline (RawRegKey).
class EngineModel : public Model {
public:
    explicit EngineModel(std::unique_ptr<Fdisk::RegKey> base) : base_(std::move(base)) {}

    std::string Read(const std::u16string& path, const std::u16string& name, bool expand) override {
        auto key = base_->OpenKey(path);
        if (!key) return "no key";
        const Var value = key->GetValue(name)->Get(expand);
        const std::string& kind = value.Name();
        if (kind == "SZ" || kind == "ESZ" || kind == "MSZ") return kind + " " + Show(value.GetWString());
        if (kind == "DW") return "DW " + std::to_string(value.Get<unsigned long>());
        if (kind == "QW") return "QW " + std::to_string(value.GetInt64());
        if (kind == "BNR") {
            const std::vector<char> bytes = value.GetVectorChar();
            return "BNR " + Hex(bytes.data(), bytes.size());
        }
        return kind.empty() ? "none" : "kind " + kind;
    }
    std::string Write(const std::u16string& path, const std::u16string& name, const Var& engine,
                      const Common::RegValueData&, bool) override {
        auto key = base_->CreateKey(path, 0);
        if (!key) return "no key";
        return key->GetValue(name)->Set(engine) ? "true" : "false";
    }
    std::string OpenKey(const std::u16string& path) override {
        auto key = base_->OpenKey(path);
        return key ? Common::Utf16ToUtf8(key->GetName()) : "none";
    }
    std::string CreateKey(const std::u16string& path) override {
        auto key = base_->CreateKey(path, 0);
        return key ? Common::Utf16ToUtf8(key->GetName()) : "none";
    }
    void DeleteKey(const std::u16string& path, const std::u16string& name) override {
        if (auto key = base_->OpenKey(path)) key->DeleteKey(name);
    }
    std::string ForceDeleteKey(const std::u16string& path, const std::u16string& name) override {
        auto key = base_->OpenKey(path);
        if (!key) return "no key";
        key->ForceDeleteKey(name, kOwnView);
        return "";
    }
    std::string SubKeys(const std::u16string& path) override {
        auto key = base_->OpenKey(path);
        if (!key) return "no key";
        std::string names;
        for (auto it = key->GetKeys(); it->IsValid(); it->Next()) {
            auto sub = it->GetKey();
            names += (names.empty() ? "" : ",") + (sub ? Common::Utf16ToUtf8(sub->GetName()) : "?");
        }
        return names;
    }

private:
    std::unique_ptr<Fdisk::RegKey> base_;
};

// The configuration layer's model over the live registry.
class ConfigModel : public Model {
public:
    ConfigModel() {
        const std::u16string base(kLiveBase);
        EXPECT_EQ(Common::OpenRegKey(base_, HKEY_LOCAL_MACHINE, &base, false).Code(), 0u);
    }

    std::string Read(const std::u16string& path, const std::u16string& name, bool expand) override {
        std::unique_ptr<Common::RegKey> key;
        Common::Error error = base_->OpenKey(path, key);
        if (error.Code()) return ErrorText(error);
        std::unique_ptr<Common::RegValue> value;
        error = key->GetValue(name, value);
        if (error.Code()) return ErrorText(error);
        Common::RegValueData data;
        error = value->Get(data, expand);
        if (error.Code()) return ErrorText(error);
        switch (data.index()) {
        case 0: return "text " + Show(std::get<0>(data));
        case 1: {
            std::string out = "list";
            for (const std::u16string& entry : std::get<1>(data)) out += " [" + Show(entry) + "]";
            return out;
        }
        case 2: return "dword " + std::to_string(std::get<2>(data));
        case 3: return "qword " + std::to_string(int64_t(std::get<3>(data)));
        default: return "bytes " + Hex(std::get<4>(data).data(), std::get<4>(data).size());
        }
    }
    std::string Write(const std::u16string& path, const std::u16string& name, const Var&,
                      const Common::RegValueData& config, bool expand) override {
        std::unique_ptr<Common::RegKey> key;
        Common::Error error = base_->CreateKey(path, key, 0);
        if (error.Code()) return ErrorText(error);
        std::unique_ptr<Common::RegValue> value;
        error = key->GetValue(name, value);
        if (!error.Code()) error = value->Set(config, expand);
        return error.Code() ? ErrorText(error) : "true";
    }
    std::string OpenKey(const std::u16string& path) override {
        std::unique_ptr<Common::RegKey> key;
        const Common::Error error = base_->OpenKey(path, key);
        if (error.Code()) return ErrorText(error);
        std::u16string name;
        Common::DropError(key->GetName(name));   // never fails over the live registry
        return Common::Utf16ToUtf8(name);
    }
    std::string CreateKey(const std::u16string& path) override {
        std::unique_ptr<Common::RegKey> key;
        const Common::Error error = base_->CreateKey(path, key, 0);
        if (error.Code()) return ErrorText(error);
        std::u16string name;
        Common::DropError(key->GetName(name));   // never fails over the live registry
        return Common::Utf16ToUtf8(name);
    }
    void DeleteKey(const std::u16string& path, const std::u16string& name) override {
        std::unique_ptr<Common::RegKey> key;
        ASSERT_EQ(base_->OpenKey(path, key).Code(), 0u);
        EXPECT_EQ(key->DeleteKey(name).Code(), 0u);
    }
    std::string ForceDeleteKey(const std::u16string& path, const std::u16string& name) override {
        std::unique_ptr<Common::RegKey> key;
        Common::Error error = base_->OpenKey(path, key);
        if (!error.Code()) error = key->ForceDeleteKey(name, kOwnView);
        return error.Code() ? ErrorText(error) : "ok";
    }
    std::string SubKeys(const std::u16string& path) override {
        std::unique_ptr<Common::RegKey> key;
        const Common::Error error = base_->OpenKey(path, key);
        if (error.Code()) return ErrorText(error);
        std::string names;
        for (auto it = key->GetKeys(); it->IsValid(); it->Next()) {
            auto sub = it->GetKey();
            std::u16string name;
            if (sub) Common::DropError(sub->GetName(name));   // never fails over the live registry
            names += (names.empty() ? "" : ",") + (sub ? Common::Utf16ToUtf8(name) : "?");
        }
        return names;
    }

private:
    std::unique_ptr<Common::RegKey> base_;
};

enum ModelKind { kEngine, kConfig, kHive, kModels };
const char* const kModelNames[kModels] = {"engine keys (live)", "configuration keys (live)", "engine keys (hive)"};

// The folder of the hive the script prepared: WZT_MODEL_HIVE_DIR.
std::unique_ptr<i_dir> HiveFolder() {
    const char* folder = std::getenv("WZT_MODEL_HIVE_DIR");
    if (!folder) return nullptr;
    const std::u16string path = Common::Utf8ToUtf16(folder);
    return std::unique_ptr<i_dir>(current_dir()->open_dir(path.c_str()));
}

class RegistryModels : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        Windows::StartLayer();
        install_nt_root_dir_factory();
        Testing::EnsureProductCatalog();
    }
    void SetUp() override {
        if (!std::getenv("WZT_MODEL_HIVE_DIR")) GTEST_SKIP() << "run by registry_models_wine.sh";
        SetEnvironmentVariableW(L"WZT_MODEL", L"expanded");
        models_[kEngine] = std::make_unique<EngineModel>(Fdisk::OpenRegKey(HKEY_LOCAL_MACHINE, kLiveBase, false));
        models_[kConfig] = std::make_unique<ConfigModel>();
        folder_ = HiveFolder();
        ASSERT_TRUE(folder_);
        auto root = RawRegKey::Open(folder_.get(), u"models.hive", false);
        ASSERT_TRUE(root) << "the prepared hive does not open";
        auto base = root->OpenKey(kHiveBase);
        ASSERT_TRUE(base) << "the hive holds no seed";
        models_[kHive] = std::make_unique<EngineModel>(std::move(base));
    }
    void TearDown() override {
        for (auto& model : models_) model.reset();   // the hive is written back here
        folder_.reset();
    }
    std::unique_ptr<Model> models_[kModels];
    std::unique_ptr<i_dir> folder_;
};

// ---- reading what the script seeded -----------------------------------------

struct ReadRow {
    const char16_t* name;
    bool expand;
    const char* expected[kModels];
};

// Seed (see models/seed.reg and the script's reg add lines).  The other view
// holds "sz_nul" as "other view" and "only_other" that this view lacks.
const ReadRow kReads[] = {
    // REG_SZ with and without its NUL: every model drops one final NUL.
    {u"sz_nul", false, {"SZ xy", "text xy", "SZ xy"}},
    {u"sz_bare", false, {"SZ xy", "text xy", "SZ xy"}},
    {u"sz_empty", false, {"SZ ", "text ", "SZ "}},
    {u"sz_added", false, {"SZ added by reg", "text added by reg", "SZ added by reg"}},
    // REG_EXPAND_SZ: the configuration layer keeps the NUL; offline never expands.
    {u"esz", false, {"ESZ %WZT_MODEL%\\x", "text %WZT_MODEL%\\x\\0", "ESZ %WZT_MODEL%\\x"}},
    {u"esz", true, {"ESZ expanded\\x", "text expanded\\x\\0", "ESZ %WZT_MODEL%\\x"}},
    // REG_MULTI_SZ: one text as stored, or a list ending at the first empty entry.
    {u"msz", false, {"MSZ a\\0b\\0\\0c\\0\\0", "list [a] [b]", "MSZ a\\0b\\0\\0c\\0\\0"}},
    {u"msz_added", false, {"MSZ p\\0q\\0\\0", "list [p] [q]", "MSZ p\\0q\\0\\0"}},
    {u"dw", false, {"DW 16909060", "dword 16909060", "DW 16909060"}},
    // A REG_DWORD of 2 bytes: 0 live, its first 4 bytes (zero-padded) offline.
    {u"dw_short", false, {"DW 0", "dword 0", "DW 261"}},
    {u"qw", false, {"QW -3", "qword -3", "QW -3"}},
    // A REG_QWORD of 4 bytes: nothing live, an error in the configuration
    // layer, the 4 bytes zero-extended offline.
    {u"qw_short", false, {"none", "error 0xBE0006", "QW 4"}},
    {u"be", false, {"BNR 00000001", "bytes 00000001", "BNR 00000001"}},
    {u"none", false, {"BNR ", "bytes ", "BNR "}},
    {u"bin", false, {"BNR 010203", "bytes 010203", "BNR 010203"}},
    {u"missing", false, {"none", "error 0xBE0002", "none"}},
    // Only in the other view: the live models read the 32-bit view.
    {u"only_other", false, {"none", "error 0xBE0002", "none"}},
};

TEST_F(RegistryModels, ReadTheSeed) {
    for (const ReadRow& row : kReads)
        for (int m = 0; m < kModels; ++m)
            EXPECT_EQ(models_[m]->Read(u"Seed", row.name, row.expand), row.expected[m])
                << kModelNames[m] << ": " << Common::Utf16ToUtf8(row.name) << (row.expand ? " expanded" : "");
    for (int m = 0; m < kModels; ++m) EXPECT_EQ(models_[m]->SubKeys(u"Seed\\Tree"), "A,C") << kModelNames[m];
}

// ---- writing ----------------------------------------------------------------

struct WriteRow {
    const char16_t* name;
    Var engine;
    Common::RegValueData config;
    bool expand;
    const char* result[kModels];
    // What the live registry holds afterwards (type:bytes or "absent"),
    // written by the engine's and by the configuration layer's keys.  The
    // hive's is in models/hive_after.txt, checked by the script.
    const char* stored[2];
};

std::vector<WriteRow> WriteRows() {
    const std::u16string multi(u"a\0b\0\0", 5);
    return {
        // The live models hand texts over without a NUL, the hive stores one;
        // the system itself adds one to a text whose next character is NUL
        // (as it is behind a string's data), so both end up with it.
        {u"sz", Var("SZ", std::u16string(u"abc")), std::u16string(u"abc"), false, {"true", "true", "true"},
         {"1:6100620063000000", "1:6100620063000000"}},
        {u"esz", Var("ESZ", std::u16string(u"%A%")), std::u16string(u"%A%"), true, {"true", "true", "true"},
         {"2:2500410025000000", "2:2500410025000000"}},
        // The engine stores a multi-string exactly as held; the configuration
        // layer joins a list, each entry with one NUL.
        {u"msz", Var("MSZ", multi), std::vector<std::u16string>{u"a", u"b"}, false, {"true", "true", "true"},
         {"7:61000000620000000000", "7:6100000062000000"}},
        {u"dw", Var("DW", 7ul), uint32_t(7), false, {"true", "true", "true"}, {"4:07000000", "4:07000000"}},
        {u"qw", Var("QW", int64_t(-2)), uint64_t(int64_t(-2)), false, {"true", "true", "true"},
         {"11:feffffffffffffff", "11:feffffffffffffff"}},
        {u"bnr", Var("BNR", std::vector<char>{1, 2}), std::vector<uint8_t>{1, 2}, false, {"true", "true", "true"},
         {"3:0102", "3:0102"}},
        // The empty variable and an unknown kind: refused live, the empty one
        // answered true offline; neither engine model writes anything.  (The
        // configuration layer has no kinds: its column writes a plain text.)
        {u"empty", Var(), std::u16string(u"-"), false, {"false", "true", "true"}, {"absent", "1:2d000000"}},
        {u"odd", Var("XX", 1ul), std::u16string(u"-"), false, {"false", "true", "false"}, {"absent", "1:2d000000"}},
    };
}

TEST_F(RegistryModels, WriteEveryKind) {
    const std::u16string folders[kModels] = {u"Written\\Engine", u"Written\\Config", u"Written\\Engine"};
    for (const WriteRow& row : WriteRows()) {
        for (int m = 0; m < kModels; ++m) {
            EXPECT_EQ(models_[m]->Write(folders[m], row.name, row.engine, row.config, row.expand), row.result[m])
                << kModelNames[m] << ": " << Common::Utf16ToUtf8(row.name);
        }
        for (int m = kEngine; m <= kConfig; ++m) {
            const std::u16string key = std::u16string(kLiveBase) + u"\\" + folders[m];
            std::string stored = "absent";
            StoredLive(key, row.name, kOwnView, &stored);
            EXPECT_EQ(stored, row.stored[m]) << kModelNames[m] << ": " << Common::Utf16ToUtf8(row.name);
            std::string other;
            if (kOwnView != kOtherView) {
                EXPECT_FALSE(StoredLive(key, row.name, kOtherView, &other)) << "also in the other view: " << other;
            }
        }
    }
    // A text over a former number: offline the type follows the kind.
    for (int m = 0; m < kModels; ++m)
        EXPECT_EQ(models_[m]->Write(folders[m], u"dw", Var("BNR", std::vector<char>{9}), std::vector<uint8_t>{9},
                                    false),
                  "true");
    EXPECT_EQ(models_[kHive]->Read(u"Written\\Engine", u"dw", false), "BNR 09");

#ifdef _WIN64
    const std::u16string written = std::u16string(kLiveBase) + u"\\Written\\Engine";
    const std::string own = RegQuery(written, L"/reg:32");
    EXPECT_NE(own.find("REG_MULTI_SZ"), std::string::npos) << own;
    EXPECT_NE(own.find("abc"), std::string::npos) << own;
    EXPECT_NE(own.find("REG_EXPAND_SZ"), std::string::npos) << own;
    const std::string other = RegQuery(written, L"/reg:64");
    EXPECT_EQ(other.find("abc"), std::string::npos) << other;
#endif
}

// ---- keys -------------------------------------------------------------------

TEST_F(RegistryModels, KeysCreatedOpenedAndDeleted) {
    const std::u16string folders[kModels] = {u"Keys\\Engine", u"Keys\\Config", u"Keys\\Engine"};
    const char* const missing[kModels] = {"none", "error 0xBE0010", "none"};
    for (int m = 0; m < kModels; ++m) {
        Model& model = *models_[m];
        const std::u16string& base = folders[m];
        EXPECT_EQ(model.OpenKey(base + u"\\Missing"), missing[m]) << kModelNames[m];
        EXPECT_EQ(model.CreateKey(base + u"\\Tree\\A\\B"), "B") << kModelNames[m];   // every level created
        EXPECT_EQ(model.CreateKey(base + u"\\Tree\\C"), "C") << kModelNames[m];
        EXPECT_EQ(model.CreateKey(base + u"\\Other\\D"), "D") << kModelNames[m];
        EXPECT_EQ(model.SubKeys(base + u"\\Tree"), "A,C") << kModelNames[m];

        // DeleteKey of a key with sub-keys: the whole tree live, nothing offline.
        model.DeleteKey(base, u"Tree");
        const bool kept = model.OpenKey(base + u"\\Tree") == "Tree";
        EXPECT_EQ(kept, m == kHive) << kModelNames[m];
        // ForceDeleteKey: the whole tree in every model; the live tree is
        // gone already, which only the configuration layer reports.
        const char* const gone[kModels] = {"", "error 0xBE0012", ""};
        const char* const done[kModels] = {"", "ok", ""};
        EXPECT_EQ(model.ForceDeleteKey(base, u"Tree"), m == kHive ? done[m] : gone[m]) << kModelNames[m];
        EXPECT_EQ(model.ForceDeleteKey(base, u"Other"), done[m]) << kModelNames[m];
        EXPECT_EQ(model.SubKeys(base), "") << kModelNames[m];
    }
#ifdef _WIN64
    // The live keys went in the program's own view only.
    const std::u16string keys = std::u16string(kLiveBase) + u"\\Keys";
    EXPECT_EQ(RegQuery(keys, L"/reg:64").find("Engine"), std::string::npos);
    EXPECT_NE(RegQuery(keys, L"/reg:32").find("Engine"), std::string::npos);
#endif
}

}  // namespace
