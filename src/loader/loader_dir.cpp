/*
 * Presents the loader's file table as a flat directory of 8.3 names. Construction locates the
 * loader and opens one or two area copies, and keeps any Common::Error for later calls to report.
 * Lookups go through Table(), which reads the table from the first copy, and pick an entry by
 * short name, first block or index. The result is an iterator with its own table snapshot, or a
 * file object with its own copy of the area state. Failures are recorded on the directory and come
 * back as null.
 */
#include "loader/loader_dir.h"

#include <cctype>
#include <cstring>

#include "common/convert.h"
#include "loader/file_errors.h"

#define WZT_SOURCE_ID 0x00B15101

namespace LoaderActivator {

namespace {

// A table name is 8 base characters followed directly by 3 extension characters, padded with
// spaces and with no dot stored, hence 8 + 3 = 11.
constexpr size_t kShortNameLength = 11;
constexpr size_t kBaseLength = 8;
constexpr size_t kExtensionLength = 3;

// Identifies a file by its first block rather than its name or table index, so an identifier still
// finds its file if the entry stands at another index when the table is read again.
class LoaderFileIdentifier final : public file_identifier {
public:
    explicit LoaderFileIdentifier(uint32_t first_block) : first_block_(first_block) {}
    LoaderFileIdentifier* clone() const override { return new LoaderFileIdentifier(first_block_); }
    uint32_t first_block() const { return first_block_; }

private:
    uint32_t first_block_;
};

// Gives null for a null identifier or one of another class; callers treat that as matching no
// file.
const LoaderFileIdentifier* AsLoaderIdentifier(const file_identifier* id) {
    return dynamic_cast<const LoaderFileIdentifier*>(id);
}

// Only the table side is upper-cased here, so short_name must already be in the upper-case form
// that ToShortName returns. The length check keeps the loop within the string.
bool ShortNameMatches(const FileTableEntry& entry, const std::string& short_name) {
    if (short_name.size() != kShortNameLength) return false;
    for (size_t i = 0; i < kShortNameLength; ++i)
        if (std::toupper(uint8_t(entry.name[i])) != uint8_t(short_name[i])) return false;
    return true;
}

// Walks a table it owns, so it stays usable whatever the directory reads later. The end is the
// state where index_ equals or exceeds the table size, with an empty name and kErrorEndOfFile
// recorded.
class LoaderDirIterator final : public i_dir::iterator {
public:
    LoaderDirIterator(LoaderFileTable table, uint32_t index) : table_(std::move(table)) { Load(index); }

    void next() override {
        // An iterator that already holds an error is not advanced, so repeated calls at the end
        // leave the index where it is.
        if (ok()) Load(index_ + 1);
    }
    file_identifier* identifier() override {
        if (failed() || index_ >= table_.size()) return nullptr;
        return new LoaderFileIdentifier(table_[index_].FirstBlock());
    }
    const char16_t* name() override { return name_.c_str(); }
    uint64_t size() override { return failed() || index_ >= table_.size() ? 0 : table_[index_].size.Get(); }
    uint32_t kind() override { return kKindFile; }

    bool past_end() const { return index_ >= table_.size(); }
    uint32_t index() const { return index_; }

private:
    // Sets index, name and error state together so that they cannot disagree. With three entries,
    // moving on from index 2 loads index 3, which clears the name and records the end.
    void Load(uint32_t index) {
        index_ = index;
        if (index_ < table_.size()) {
            name_ = ToDisplayName(table_[index_].name);
            clear_error();
        } else {
            name_.clear();
            record(Common::kErrorEndOfFile);
        }
    }

    LoaderFileTable table_;
    uint32_t index_ = 0;
    std::u16string name_;
};

class LoaderDirImpl final : public LoaderDir {
public:
    // Errors are kept instead of thrown, so creation still yields an object. A failure on the
    // second copy also disables the directory, even though copy0_ is then already open.
    explicit LoaderDirImpl(LoaderMachine& machine) {
        try {
            location_ = LocateLoader(machine);
            copy0_ = OpenLoaderAreaCopy(location_, AreaCopy::kFirst);
            if (HasSecondCopy(location_)) copy1_ = OpenLoaderAreaCopy(location_, AreaCopy::kSecond);
        } catch (const Common::Error& error) {
            construction_error_ = error;
        }
    }
    // Carries over the construction error but not the last error, since the bases are built
    // afresh. A copy of a directory that failed to open therefore fails in the same way.
    LoaderDirImpl(const LoaderDirImpl& other)
        : file_object(), LoaderDir(), construction_error_(other.construction_error_), location_(other.location_),
          copy0_(other.copy0_), copy1_(other.copy1_) {}

    // ---- finding ----
    i_file* open_file(const file_identifier* id, bool) override { return As<i_file>(OpenById(id, false)); }
    i_file* open_file(iterator* entry, bool) override { return As<i_file>(OpenAt(entry, false)); }
    i_file* open_file(const char16_t* name, bool) override { return As<i_file>(OpenByName(name, false)); }
    i_dir* open_dir(const file_identifier*) override { return NoSuchFile(); }
    i_dir* open_dir(iterator*) override { return NoSuchFile(); }
    rio_dir* open_dir(const char16_t* name) override {
        if (!Ready()) return nullptr;
        std::string narrow = Common::NarrowFromWide(name ? name : u"");
        for (auto& c : narrow) c = char(std::toupper(uint8_t(c)));
        // These are the spellings of the single root, compared after upper-casing, so "z:" works
        // too. A null name becomes empty and is not found.
        if (narrow == "." || narrow == "\\" || narrow == "Z:" || narrow == "Z:\\") return new LoaderDirImpl(*this);
        return NoSuchFile();
    }
    // Opens the directory part of a path and moves *path on to the file name. For "Z:\mbr.dat" the
    // last backslash is at 2, so "Z:\" is opened and the pointer advances by 3 to "mbr.dat".
    // Without a backslash the root is opened and the pointer stays; it also stays when the open
    // fails.
    rio_dir* open_parent_dir(const char16_t** path) override {
        if (!path || !*path) return open_dir(u".");
        const std::u16string text = *path;
        const size_t slash = text.rfind(u'\\');
        if (slash == std::u16string::npos) return open_dir(u".");
        rio_dir* dir = open_dir(text.substr(0, slash + 1).c_str());
        if (dir) *path += slash + 1;
        return dir;
    }
    iterator* iterate_identifier(const file_identifier* id) override {
        std::optional<LoaderFileTable> table = Table();
        if (!table) return nullptr;
        const LoaderFileIdentifier* key = AsLoaderIdentifier(id);
        for (uint32_t i = 0; key && i < table->size(); ++i)
            if ((*table)[i].FirstBlock() == key->first_block()) return new LoaderDirIterator(std::move(*table), i);
        record(Common::kErrorEndOfFile);
        return nullptr;
    }
    iterator* iterate_name(const char16_t* name) override {
        std::optional<LoaderFileTable> table = Table();
        if (!table) return nullptr;
        std::optional<uint32_t> index = FindByName(*table, name);
        if (!index) {
            record(Common::kErrorEndOfFile);
            return nullptr;
        }
        return new LoaderDirIterator(std::move(*table), *index);
    }
    iterator* iterate_all() override {
        std::optional<LoaderFileTable> table = Table();
        if (!table) return nullptr;
        // An empty table gives null with the end recorded, not an iterator that is already past
        // the end.
        if (table->empty()) {
            record(Common::kErrorEndOfFile);
            return nullptr;
        }
        return new LoaderDirIterator(std::move(*table), 0);
    }
    iterator* iterate_self() override {
        record(Common::kErrorNotSupported);
        return nullptr;
    }
    const char16_t* path_text() override { return nullptr; }
    int relation(i_dir*) override { return 0; }
    // Tells equal from unequal only: 0 when both are loader identifiers with the same first block,
    // otherwise 1. It gives no order, so it cannot serve for sorting.
    int compare_names(const file_identifier* a, const file_identifier* b) override {
        const LoaderFileIdentifier* x = AsLoaderIdentifier(a);
        const LoaderFileIdentifier* y = AsLoaderIdentifier(b);
        return x && y && x->first_block() == y->first_block() ? 0 : 1;
    }

    // ---- writing ----
    o_file* open_file_for_write(const char16_t* name, bool) override { return As<o_file>(OpenByName(name, true)); }
    ro_file* open_file_for_write(const file_identifier* id, bool) override { return As<ro_file>(OpenById(id, true)); }
    ro_file* open_file_for_write(iterator* entry, bool) override { return As<ro_file>(OpenAt(entry, true)); }
    rio_file* open_file_for_update(const file_identifier* id, bool) override {
        return As<rio_file>(OpenById(id, true));
    }
    rio_file* open_file_for_update(iterator* entry, bool) override { return As<rio_file>(OpenAt(entry, true)); }
    rio_file* open_file_for_update(const char16_t* name, bool) override {
        return As<rio_file>(OpenByName(name, true));
    }
    rio_file* create_file(const char16_t*, bool, security_source*) override { return Unsupported<rio_file>(); }
    void delete_file(const char16_t*) override { record(Common::kErrorNotSupported); }
    void move(const char16_t*, const char16_t*) override { record(Common::kErrorNotSupported); }
    void create_dir(const char16_t*, security_source*) override { record(Common::kErrorNotSupported); }
    void remove_dir(const char16_t*) override { record(Common::kErrorNotSupported); }

    // ---- the loader's own ----
    i_dir::iterator* FindSavedMbrFile() override {
        // A name that is missing gives null, which is harmless to delete, and the next one is
        // tried. The last lookup is returned as it is, so its error stays on the directory for
        // ReadWholeFile to take. The caller owns the iterator.
        for (const char16_t* name : {u"mbr.dat", u"prev_mbr.dat"}) {
            iterator* found = iterate_name(name);
            if (found && found->ok()) return found;
            delete found;
        }
        return iterate_name(u"orig_mbr.dat");
    }
    i_dir::iterator* FindLoaderConfig() override { return iterate_name(u"lodekit.cfg"); }

private:
    template <typename T>
    T* Unsupported() {
        record(Common::kErrorNotSupported);
        return nullptr;
    }
    rio_dir* NoSuchFile() {
        record(Common::kErrorNotFound);
        return nullptr;
    }
    // Every file is made as its most derived kind and handed out through
    // the interface the operation names.
    template <typename Interface>
    static Interface* As(file_object* file) {
        // A null file stays null, so a failed open passes through with its error already recorded.
        return dynamic_cast<Interface*>(file);
    }

    // The construction error, when there is one, becomes the last error.
    bool Ready() {
        if (construction_error_.Code() == 0) return true;
        // Set again on each call, so the cause is still reported after a caller has taken the
        // earlier error.
        set_error(construction_error_);
        return false;
    }

    std::optional<LoaderFileTable> Table() {
        if (!Ready()) return std::nullopt;
        try {
            return ReadFileTable(*copy0_);
        } catch (const Common::Error& error) {
            set_error(error);
            return std::nullopt;
        }
    }

    // The first matching entry wins. A name that has no 8.3 form is treated like one that is
    // absent.
    static std::optional<uint32_t> FindByName(const LoaderFileTable& table, const char16_t* name) {
        const std::string short_name = ToShortName(name);
        if (short_name.empty()) return std::nullopt;
        for (uint32_t i = 0; i < table.size(); ++i)
            if (ShortNameMatches(table[i], short_name)) return i;
        return std::nullopt;
    }

    // The file receives copies of the area state, so it does not depend on the directory's
    // lifetime. Only writable files need the location and the second copy, because reading uses
    // the first copy alone.
    file_object* Open(const FileTableEntry& entry, bool writable) {
        LoaderFileState state;
        state.first_block = entry.FirstBlock();
        state.size = entry.size.Get();
        state.copy0 = *copy0_;
        if (writable) {
            state.location = location_;
            state.copy1 = copy1_;
            return static_cast<rio_file*>(NewLoaderRioFile(std::move(state)));
        }
        return static_cast<ri_file*>(NewLoaderRiFile(std::move(state)));
    }

    file_object* OpenByName(const char16_t* name, bool writable) {
        std::optional<LoaderFileTable> table = Table();
        if (!table) return nullptr;
        std::optional<uint32_t> index = FindByName(*table, name);
        if (!index) {
            // Opening a missing name records kErrorNotFound, while iterate_name records
            // kErrorEndOfFile for the same miss; callers that compare codes must keep the two
            // apart.
            record(Common::kErrorNotFound);
            return nullptr;
        }
        return Open((*table)[*index], writable);
    }
    file_object* OpenById(const file_identifier* id, bool writable) {
        std::optional<LoaderFileTable> table = Table();
        if (!table) return nullptr;
        const LoaderFileIdentifier* key = AsLoaderIdentifier(id);
        for (const FileTableEntry& entry : *table)
            if (key && entry.FirstBlock() == key->first_block()) return Open(entry, writable);
        record(Common::kErrorNotFound);
        return nullptr;
    }
    // Takes only the index from the iterator and reads the entry from a newly read table. An
    // iterator that is null or of another class is refused, since its index would mean nothing
    // here.
    file_object* OpenAt(iterator* entry, bool writable) {
        auto* at = dynamic_cast<LoaderDirIterator*>(entry);
        if (!at) {
            record(Common::kErrorNotFound);
            return nullptr;
        }
        std::optional<LoaderFileTable> table = Table();
        if (!table) return nullptr;
        if (at->past_end()) {
            record(Common::kErrorEndOfFile);
            return nullptr;
        }
        // The new table may be shorter than the iterator's snapshot, so the index is checked
        // against it as well.
        if (at->index() >= table->size()) {
            record(Common::kErrorNotFound);
            return nullptr;
        }
        return Open((*table)[at->index()], writable);
    }

    Common::Error construction_error_;
    LoaderLocation location_;
    std::optional<LoaderAreaCopy> copy0_;
    // Stays empty when HasSecondCopy says there is none; writable files then update a single copy.
    std::optional<LoaderAreaCopy> copy1_;
};

}  // namespace

LoaderDir* CreateLoaderDir(LoaderMachine& machine) { return new LoaderDirImpl(machine); }

// Longer parts are cut, not refused: "longfilename.text" becomes "LONGFILETEX", so different long
// names can select the same entry. The split is at the first dot, and later dots count as
// extension characters.
std::string ToShortName(const char16_t* name) {
    if (!name) return std::string();
    std::u16string text = name;
    if (text.empty()) return std::string();
    // Spaces fall outside this range, which keeps them free to serve as padding.
    for (char16_t c : text)
        if (c < 33 || c > 127) return std::string();
    std::string result(kShortNameLength, ' ');
    const size_t dot = text.find(u'.');
    if (dot == 0) return std::string();
    if (dot == std::u16string::npos) {
        for (size_t i = 0; i < std::min(text.size(), kBaseLength); ++i) result[i] = char(text[i]);
    } else {
        if (dot + 1 >= text.size()) return std::string();
        for (size_t i = 0; i < std::min(dot, kBaseLength); ++i) result[i] = char(text[i]);
        for (size_t i = 0; i < kExtensionLength && dot + 1 + i < text.size(); ++i)
            result[kBaseLength + i] = char(text[dot + 1 + i]);
    }
    for (auto& c : result) c = char(std::toupper(uint8_t(c)));
    return result;
}

std::u16string ToDisplayName(const char name[11]) {
    std::string display;
    for (size_t i = 0; i < kShortNameLength; ++i) {
        const char c = name[i];
        if (c == ' ') {
            // A leading space means an empty name, and a space in the extension ends it. A space
            // in the base is only skipped, because the extension may still follow: in "LODEKIT
            // CFG" index 7 is passed over and "CFG" is added.
            if (i == 0 || i >= kBaseLength) break;
            continue;
        }
        // Reached only when the extension's first character is not a space, so a name without an
        // extension gets no trailing dot.
        if (i == kBaseLength) display += '.';
        display += c;
    }
    return Common::WideFromNarrow(display.c_str(), display.size());
}

}  // namespace LoaderActivator
