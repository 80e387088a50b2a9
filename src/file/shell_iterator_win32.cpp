/*
 * Walks shell folders and answers questions about their items. The directory's iterate methods
 * obtain an enumerator or an item list from the shell, build an iterator on it and load its
 * attribute flags before returning it. Names, size, kind and subfolder state are then fetched on
 * first request and kept until the iterator moves on. Moving clears those values, so the flags
 * must be read again after each move, because the kind and hidden queries only look at the stored
 * flags. Errors live in two places: the directory holds failures to create an iterator, the
 * iterator holds its own end or read failure.
 */
#include "file/shell_iterator.h"

#include <new>

#include "file/nt_object.h"
#include "file/thread_value.h"

#define WZT_SOURCE_ID 0x00C01803

namespace {

// FMTID_Storage, property 12: the size column.
const SHCOLUMNID kSizeColumn = {
    {0xB725F130, 0x47EF, 0x101A, {0xA5, 0xF1, 0x02, 0x60, 0x8C, 0x9E, 0xEB, 0xAC}}, 12};

bool equal_ascii_case(const std::u16string& a, const char16_t* b) {
    size_t i = 0;
    for (; i < a.size() && b[i]; ++i) {
        char16_t x = a[i], y = b[i];
        if (x >= u'a' && x <= u'z') x = char16_t(x - 32);
        if (y >= u'a' && y <= u'z') y = char16_t(y - 32);
        if (x != y) return false;
    }
    // Both strings must end together; a mere prefix is not equal.
    return i == a.size() && !b[i];
}

// The kind of a folder item from its parsing path.
uint32_t kind_of_parsing_path(const std::u16string& path) {
    const size_t n = path.size();
    const bool letter = n >= 1 && ((path[0] >= u'A' && path[0] <= u'Z') || (path[0] >= u'a' && path[0] <= u'z'));
    // Exactly three characters, as in "C:\"; a longer path such as "C:\x" falls through to the
    // plain directory kind. The letter test guarantees ASCII, so narrowing it to char loses
    // nothing.
    if (n == 3 && letter && path[1] == u':' && path[2] == u'\\') {
        char root[4] = {char(path[0]), ':', '\\', 0};
        return drive_type_kind(::GetDriveTypeA(root));
    }
    if (n > 2 && path[0] == u'\\' && path[1] == u'\\') {
        // Starts at 2 to skip the leading pair. "\\srv" has no further backslash and is a
        // computer; "\\srv\share" has one at 5 with text after it and is a share; "\\srv\" and
        // "\\srv\share\x" are directories.
        const size_t server_end = path.find(u'\\', 2);
        if (server_end == std::u16string::npos) return kKindNetworkComputer;
        if (server_end > 2 && server_end + 1 < n && path.find(u'\\', server_end + 1) == std::u16string::npos)
            return kKindNetworkShare;
        return kKindDirectory;
    }
    if (equal_ascii_case(path, u"::{20D04FE0-3AEA-1069-A2D8-08002B30309D}")) return kKindAllDrives;
    if (equal_ascii_case(path, u"::{208D2C60-3AEA-1069-A2D7-08002B30309D}") ||
        equal_ascii_case(path, u"::{F02C1A0D-BE21-4350-88B0-7367FC96EF3C}"))
        return kKindNetworkPlaces;
    if (equal_ascii_case(path, u"::{450D8FBA-AD25-11D0-98A8-0800361B1103}")) return kKindDocuments;
    return kKindDirectory;
}

}  // namespace

// ---- one entry ---------------------------------------------------------------

win32_shell_dir::iterator::iterator(IShellFolder* folder, item_list child)
    : folder_(folder), child_(child.size() >= 2 ? std::move(child) : empty_item_list()) {
    // The iterator's own reference, given back in the destructor, so a creator may release its
    // reference straight after construction, as iterate_self does.
    if (folder_) folder_->AddRef();
}

win32_shell_dir::iterator::~iterator() {
    shell_release(folder2_);
    shell_release(folder_);
}

// The folder2_ interface survives the move because it belongs to the folder, not to the item.
// sub_folders_ needs no reset, as its flag guards it. attributes_ stays 0 until read_attributes is
// called.
void win32_shell_dir::iterator::stand_on(item_list child) {
    child_ = std::move(child);
    kind_ = 0;
    name_known_ = display_name_known_ = false;
    name_.clear();
    display_name_.clear();
    attributes_ = 0;
    sub_folders_known_ = false;
    size_ = UINT64_MAX;
}

HRESULT win32_shell_dir::iterator::read_attributes(bool validate) {
    const ITEMIDLIST* item = as_id_list(child_);
    // GetAttributesOf uses this variable both ways: on entry the flags asked for, on return the
    // flags the item has. A failed call stores 0, which makes the item read as a visible file.
    SFGAOF flags = kShellEntryAttributes | (validate ? SFGAO_VALIDATE : 0);
    const HRESULT r = shell_call([&] { return folder_->GetAttributesOf(1, &item, &flags); });
    attributes_ = SUCCEEDED(r) ? flags : 0;
    return r;
}

void win32_shell_dir::iterator::next() { unsupported(); }

file_identifier* win32_shell_dir::iterator::identifier() {
    if (failed()) return nullptr;
    // Each call allocates a new identifier, and the iterator keeps no pointer to it.
    auto* id = new (std::nothrow) the_identifier(nullptr, child_.data(), child_.size());
    if (!id) record(Common::kErrorNoMemory);
    return id;
}

const char16_t* win32_shell_dir::iterator::name() {
    if (failed()) return nullptr;
    if (!name_known_) {
        // The in-folder parsing form is the one ParseDisplayName of the same folder understands.
        // The returned pointer refers to name_, so it holds only until the iterator moves or is
        // destroyed.
        display_name_of(folder_, as_id_list(child_), SHGDN_INFOLDER | SHGDN_FORPARSING, name_);
        name_known_ = true;
    }
    return name_.c_str();
}

const char16_t* win32_shell_dir::iterator::display_name() {
    if (failed()) return nullptr;
    if (!display_name_known_) {
        display_name_of(folder_, as_id_list(child_), SHGDN_INFOLDER, display_name_);
        display_name_known_ = true;
    }
    return display_name_.c_str();
}

uint64_t win32_shell_dir::iterator::size() {
    if (failed()) return 0;
    // UINT64_MAX means "not asked yet". Setting 0 before the query means that a folder without the
    // size column, or a failed query, is remembered as size 0 and not asked again.
    if (size_ != UINT64_MAX) return size_;
    size_ = 0;
    // Asked once per iterator, even when the folder refuses the interface, so a long enumeration
    // does not repeat the query for every item.
    if (!folder2_asked_) {
        folder2_asked_ = true;
        void* second = nullptr;
        if (SUCCEEDED(shell_call([&] { return folder_->QueryInterface(IID_IShellFolder2, &second); })))
            folder2_ = static_cast<IShellFolder2*>(second);
    }
    if (folder2_) {
        VARIANT value;
        ::VariantInit(&value);
        if (SUCCEEDED(folder2_->GetDetailsEx(as_id_list(child_), &kSizeColumn, &value)) &&
            SUCCEEDED(::VariantChangeType(&value, &value, 0, VT_I8)))
            size_ = uint64_t(value.llVal);
        ::VariantClear(&value);
    }
    return size_;
}

uint32_t win32_shell_dir::iterator::kind() {
    if (failed()) return 0;
    if (kind_ != 0) return kind_;
    const bool folder = (attributes_ & SFGAO_FOLDER) != 0;
    // A browsable folder counts as a file unless it also leads to the file system or is a link.
    // FOLDER with BROWSABLE gives a file; adding FILESYSANCESTOR sends it on to the path test
    // below.
    const bool browsable_item = (attributes_ & SFGAO_BROWSABLE) &&
                                !(attributes_ & (SFGAO_FILESYSANCESTOR | SFGAO_LINK));
    if (!folder || browsable_item) {
        // Not cached: 0 cannot be told from "not computed".
        return (attributes_ & SFGAO_LINK) ? kKindShellShortcut : kKindFile;
    }
    // The full parsing path is needed here, not the in-folder name, since drives, shares and the
    // special folders are recognised by their whole path.
    std::u16string parsing;
    display_name_of(folder_, as_id_list(child_), SHGDN_FORPARSING, parsing);
    kind_ = kind_of_parsing_path(parsing);
    return kind_;
}

bool win32_shell_dir::iterator::is_hidden() {
    // Once the iterator has failed or reached its end, there is no item to show, and it reads as
    // hidden.
    if (failed()) return true;
    return (attributes_ & SFGAO_HIDDEN) != 0;
}

uint32_t win32_shell_dir::iterator::entry_class() {
    if (failed()) return 0;
    if (kind() == 0) return 0;
    // The subfolder flag is not in the mask of read_attributes, so it costs a separate shell call,
    // made only on request. A failed call counts as having no subfolders and gives 1.
    if (!sub_folders_known_) {
        const ITEMIDLIST* item = as_id_list(child_);
        SFGAOF flags = SFGAO_HASSUBFOLDER;
        sub_folders_ =
            SUCCEEDED(shell_call([&] { return folder_->GetAttributesOf(1, &item, &flags); })) ? flags : 0;
        sub_folders_known_ = true;
    }
    return (sub_folders_ & SFGAO_HASSUBFOLDER) ? 2 : 1;
}

// ---- all entries -------------------------------------------------------------

win32_shell_dir::normal_iterator::normal_iterator(IShellFolder* folder, IEnumIDList* items)
    : iterator(folder, empty_item_list()), items_(items) {}

// The enumerator reference was handed over at construction without an AddRef, so this is its one
// release; the base destructor then releases the folder.
win32_shell_dir::normal_iterator::~normal_iterator() {
    shell_release(items_);
}

void win32_shell_dir::normal_iterator::next() {
    // The end is recorded as an error too, so further calls after it do nothing.
    if (failed()) return;
    for (;;) {
        ITEMIDLIST* item = nullptr;
        ULONG fetched = 0;
        const HRESULT r = shell_call([&] { return items_->Next(1, &item, &fetched); });
        if (FAILED(r)) {
            Common::Error e(WZT_SITE(1), Common::kErrorReadFailed,
                            file_error_text(Common::kErrorReadFailed));
            e.AddHResultCause(uint32_t(r));
            set_error(e);
            return;
        }
        // S_FALSE is a success code, so the FAILED test above lets it through; for a request of
        // one item it means that none is left.
        if (r == S_FALSE || !item || fetched == 0) {
            record(Common::kErrorEndOfFile);
            return;
        }
        // The order matters: the bytes are taken before the shell's item is freed, and the
        // attributes are read last because stand_on clears them. If that read fails the flags are
        // 0 and the loop skips the item.
        stand_on(item_list_bytes(item));
        shell_allocator()->Free(item);
        read_attributes(false);
        // Only what lives in the file system or leads to it.
        if (attributes_ & (SFGAO_FILESYSTEM | SFGAO_FILESYSANCESTOR)) return;
    }
}

// ---- the directory operations that make iterators ---------------------------------

namespace {

// A share root: \\server\share with or without a trailing backslash.
bool is_share_root(const std::u16string& path) {
    // The shortest share root, "\\a\b", has five characters. "\\srv\" passes this test but loses
    // its last backslash below, has no separator left and is refused.
    if (path.size() < 5 || path[0] != u'\\' || path[1] != u'\\') return false;
    std::u16string text = path;
    if (text.back() == u'\\') text.pop_back();
    const size_t first = text.find(u'\\', 2);
    return first != std::u16string::npos && first > 2 && first + 1 < text.size() &&
           text.find(u'\\', first + 1) == std::u16string::npos;
}

using logon_callback = bool (*)(i_dir* dir, const char16_t* name);

}  // namespace

i_dir::iterator* win32_shell_dir::iterate_all() {
    const DWORD kFlags = SHCONTF_FOLDERS | SHCONTF_NONFOLDERS | SHCONTF_INCLUDEHIDDEN;
    HWND owner = shell_owner_window();
    IEnumIDList* items = nullptr;
    auto enumerate = [&]() {
        auto call = [&] { return shell_call([&] { return folder_->EnumObjects(owner, kFlags, &items); }); };
        HRESULT r = call();
        if (r == CO_E_NOTINITIALIZED) {
            ::CoInitialize(nullptr);
            r = call();
            ::CoUninitialize();
        }
        return r;
    };
    HRESULT r = enumerate();
    const auto callback = reinterpret_cast<logon_callback>(logon_callback_value().get());
    // Repeats only while access is denied, no owner window exists and the callback returns true. A
    // callback that returns false ends the loop, and the denial is then reported as the error.
    while (r == E_ACCESSDENIED && !owner && callback && is_share_root(path_text()) &&
           callback(this, u""))
        r = enumerate();
    // EnumObjects may succeed and still give no enumerator; E_FAIL stands in then, as a success
    // code would not describe an error.
    if (FAILED(r) || !items) {
        set_error(shell_result_error(WZT_SITE(2), FAILED(r) ? r : E_FAIL));
        return nullptr;
    }
    auto* it = new (std::nothrow) normal_iterator(folder_, items);
    if (!it) {
        // No iterator took over the enumerator, so it must be released here.
        shell_release(items);
        record(Common::kErrorNoMemory);
        return nullptr;
    }
    // Moves from the empty starting item to the first entry. An empty folder still yields an
    // iterator, which then already holds the end-of-file error; only the directory's own error is
    // cleared.
    it->next();
    clear_error();
    return it;
}

i_dir::iterator* win32_shell_dir::iterate_name(const char16_t* name) {
    // ParseDisplayName wants a writable buffer, hence the copy. A null name is parsed as an empty
    // one.
    std::u16string text = name ? name : u"";
    ITEMIDLIST* parsed = nullptr;
    ULONG eaten = 0;
    const HRESULT r = shell_call([&] {
        return folder_->ParseDisplayName(shell_owner_window(), nullptr,
                                         reinterpret_cast<wchar_t*>(&text[0]), &eaten, &parsed, nullptr);
    });
    if (FAILED(r) || !parsed) {
        set_error(shell_result_error(WZT_SITE(3), FAILED(r) ? r : E_FAIL));
        return nullptr;
    }
    const item_list child = item_list_bytes(parsed);
    shell_allocator()->Free(parsed);
    auto* it = new (std::nothrow) iterator(folder_, child);
    if (!it) {
        record(Common::kErrorNoMemory);
        return nullptr;
    }
    it->read_attributes(false);
    clear_error();
    return it;
}

i_dir::iterator* win32_shell_dir::iterate_identifier(const file_identifier* id) {
    // The cast gives null for a null id as well as for an identifier of another class; both end as
    // an open failure.
    const auto* named = dynamic_cast<const the_identifier*>(id);
    const item_list child =
        named && named->data() ? item_list_bytes(static_cast<const ITEMIDLIST*>(named->data()))
                               : item_list();
    if (child.empty()) {
        record(Common::kErrorOpenFailed);
        return nullptr;
    }
    auto* it = new (std::nothrow) iterator(folder_, child);
    if (!it) {
        record(Common::kErrorNoMemory);
        return nullptr;
    }
    // Read without validation first, because kind() needs the flags and the kind decides whether
    // validation may be asked for at all.
    it->read_attributes(false);
    const uint32_t kind = it->kind();
    // These drives may be empty or offline, and validation would then fail, so they are accepted
    // unchecked.
    const bool drive_without_medium = kind == kKindRemovableDrive || kind == kKindRemoteDrive ||
                                      kind == kKindCdromDrive || kind == kKindUnknownDrive;
    if (!drive_without_medium) {
        const HRESULT r = it->read_attributes(true);
        if (FAILED(r)) {
            set_error(shell_result_error(WZT_SITE(4), r));
            // Deleting the iterator also gives back its folder reference.
            delete it;
            return nullptr;
        }
    }
    clear_error();
    return it;
}

i_dir::iterator* win32_shell_dir::iterate_self() {
    win32_shell_dir* desktop = desktop_shell_dir();
    iterator* it = nullptr;
    // An empty list is the desktop itself, which has no parent to look it up in. Otherwise the
    // item is split: for a list of three items, the first two are bound as the parent folder and
    // the third becomes the child.
    if (item_count(list_) == 0) {
        it = new (std::nothrow) iterator(folder_, empty_item_list());
    } else {
        IShellFolder* parent = nullptr;
        const HRESULT r = desktop ? bind_folder(desktop->folder(), item_list_parent(list_), &parent)
                                  : E_FAIL;
        if (FAILED(r)) {
            set_error(shell_result_error(WZT_SITE(5), r));
            return nullptr;
        }
        it = new (std::nothrow) iterator(parent, item_list_last(list_));
        // The iterator holds its own reference by now; if the allocation failed, this release is
        // the one that lets the parent go.
        shell_release(parent);
    }
    if (!it) {
        record(Common::kErrorNoMemory);
        return nullptr;
    }
    it->read_attributes(false);
    clear_error();
    return it;
}
