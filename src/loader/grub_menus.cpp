/*
 * Finds, adds and removes the launcher's entry in GRUB menu files. UpdateGrubMenus walks the
 * host's partitions and tries the known menu paths on each, then hands a menu it can open to
 * HasGrubEntry, AddGrubEntry or RemoveGrubEntry. These read the whole menu into lines and look for
 * the title line; the two editing ones then write all the lines back. The title text is what
 * identifies an entry, so adding, finding and removing must build it the same way. A remembered
 * state, guarded by one lock, saves repeated queries from searching again.
 */
#include "loader/grub_menus.h"

#include <algorithm>
#include <mutex>

#include "common/message_catalog.h"

namespace LoaderActivator {

namespace {

// The launcher's menu name (a narrow text of the catalog).
constexpr uint32_t kMsgMenuName = 2125;

const char16_t kSavedSectorName[] = u"mbr.dat";
const char16_t kLoaderFolderName[] = u"lodekit";
const char16_t kLoaderImageName[] = u"btwk.bin";
constexpr uint32_t kKindFile = 0;

enum class EntryState : uint32_t { kUnknown = 0, kPresent = 1, kAbsent = 2 };

std::mutex& MenuLock() {
    static std::mutex lock;
    return lock;
}
// Read and written only with MenuLock held.
EntryState g_entry_state = EntryState::kUnknown;

std::string MenuName() {
    const char* name = Common::MessageTextA(kMsgMenuName);
    return name ? name : "";
}

// A line without the carriage return a DOS-edited menu leaves at its end.
std::string Bare(const std::string& line) {
    return !line.empty() && line.back() == '\r' ? line.substr(0, line.size() - 1) : line;
}

// Index of the first title line of the kind; lines.size() when none.
size_t FindTitle(const MenuLines& lines, GrubMenuKind kind) {
    const std::string& title = GrubEntryTitleLine(kind);
    for (size_t i = 0; i < lines.size(); ++i)
        if (Bare(lines[i]) == title) return i;
    return lines.size();
}

// Lines the entry takes after its title: the chainloader line, and for
// GRUB 2 the closing brace.
size_t LinesAfterTitle(GrubMenuKind kind) { return kind == GrubMenuKind::kGrub2 ? 2 : 1; }

MenuLines SplitLines(const std::string& text) {
    MenuLines lines;
    size_t at = 0;
    while (at <= text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        // Empty lines are dropped, so "a\n\nb" gives "a" and "b", and a menu written back no
        // longer has its blank lines. A final newline adds no extra line.
        if (end > at) lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return lines;
}

bool IsFileIn(i_dir& folder, const char16_t* name) {
    std::unique_ptr<i_dir::iterator> entry(folder.iterate_name(name));
    // The kind is checked as well, so a folder of the same name does not count as the file.
    const bool found = entry && entry->ok() && entry->name() && entry->kind() == kKindFile;
    folder.clear_error();   // a missing entry only answers false
    return found;
}

// The "lodekit" folder beside the GRUB folder (in the folder's parent).
std::unique_ptr<rio_dir> OpenLoaderFolderBesideGrub(rio_dir& folder) {
    std::unique_ptr<rio_dir> parent(folder.open_dir(u".."));
    if (!parent) {
        folder.clear_error();
        return nullptr;
    }
    std::unique_ptr<rio_dir> loader(parent->open_dir(kLoaderFolderName));
    parent->clear_error();
    return loader;
}

bool WriteSectorFile(rio_dir& folder, const std::vector<uint8_t>& bytes) {
    std::unique_ptr<rio_file> file(folder.create_file(kSavedSectorName, false, nullptr));
    if (!file) {
        folder.clear_error();
        return false;
    }
    uint32_t done = 0;
    file->write(bytes.data(), uint32_t(bytes.size()), &done);
    file->flush();
    // A short write counts as a failure even if the file reports no error.
    return file->ok() && done == bytes.size();
}

}  // namespace

GrubMenuHost::~GrubMenuHost() = default;

const std::vector<GrubMenuLocation>& GrubMenuLocations() {
    static const std::vector<GrubMenuLocation> locations = {
        {u"./grub/grub.conf", "/grub/", GrubMenuKind::kLegacy},
        {u"./grub/menu.lst", "/grub/", GrubMenuKind::kLegacy},
        {u"./boot/grub/grub.conf", "/boot/grub/", GrubMenuKind::kLegacy},
        {u"./boot/grub/menu.lst", "/boot/grub/", GrubMenuKind::kLegacy},
        {u"./grub/grub.cfg", "/grub/", GrubMenuKind::kGrub2},
        {u"./boot/grub/grub.cfg", "/boot/grub/", GrubMenuKind::kGrub2},
    };
    return locations;
}

const std::string& GrubEntryTitleLine(GrubMenuKind kind) {
    // The titles are built on the first call and then kept, so a later change of the catalog text
    // does not reach them.
    static const std::string legacy = "title " + MenuName();
    static const std::string grub2 = "menuentry \"" + MenuName() + "\" {";
    static const std::string none;
    switch (kind) {
    case GrubMenuKind::kLegacy:
        return legacy;
    case GrubMenuKind::kGrub2:
        return grub2;
    }
    // A kind outside the enum gets an empty title, which AddGrubEntry refuses.
    return none;
}

std::string GrubChainLoadText(uint32_t drive, uint32_t partition, const std::string& folder, GrubMenuKind kind) {
    // GRUB 2 counts partitions from 1, classic GRUB from 0.
    const uint32_t grub_partition = kind == GrubMenuKind::kGrub2 ? partition + 1 : partition;
    // Drive 0, partition 4 and folder "/boot/grub/" give "(hd0,4)/boot/grub/mbr.dat" for classic
    // GRUB and "(hd0,5)/boot/grub/mbr.dat" for GRUB 2, whose entry also needs the closing brace.
    std::string text = "\tchainloader (hd" + std::to_string(drive) + "," + std::to_string(grub_partition) + ")" +
                       folder + "mbr.dat";
    if (kind == GrubMenuKind::kGrub2) text += "\n}";
    return text;
}

bool ReadMenuLines(i_file& menu, MenuLines& lines) {
    lines.clear();
    std::string text;
    char chunk[4096];
    for (;;) {
        uint32_t got = 0;
        menu.read(chunk, sizeof chunk, &got);
        if (menu.failed()) {
            Common::DropError(menu.take_error());   // the menu stays as it is; the caller gives up on it
            return false;
        }
        if (got == 0) break;
        // Checked before appending, so the text never grows past the limit. The caller then gets
        // false and an empty list, never part of a menu.
        if (text.size() + got > kMaxMenuBytes) return false;
        text.append(chunk, got);
    }
    lines = SplitLines(text);
    return true;
}

bool WriteMenuLines(rio_file& menu, const MenuLines& lines) {
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    menu.seek_begin(0);
    // The old content is cut off before writing; otherwise a menu that became shorter would keep
    // the tail of its old text.
    menu.set_end(0);
    uint32_t done = 0;
    if (!text.empty()) menu.write(text.data(), uint32_t(text.size()), &done);
    menu.flush();
    if (menu.failed()) {
        Common::DropError(menu.take_error());   // reported as false
        return false;
    }
    return done == text.size();
}

bool HasGrubEntry(rio_dir& folder, i_file& menu, GrubMenuKind kind) {
    MenuLines lines;
    // The title alone is not enough: the saved sector file must lie beside the menu and the loader
    // image in the folder next to GRUB's.
    if (!ReadMenuLines(menu, lines) || FindTitle(lines, kind) == lines.size()) return false;
    if (!IsFileIn(folder, kSavedSectorName)) return false;
    std::unique_ptr<rio_dir> loader = OpenLoaderFolderBesideGrub(folder);
    return loader && IsFileIn(*loader, kLoaderImageName);
}

bool AddGrubEntry(rio_file& menu, uint32_t drive, uint32_t partition, const std::string& folder, GrubMenuKind kind) {
    const std::string& title = GrubEntryTitleLine(kind);
    if (title.empty()) return false;
    MenuLines lines;
    menu.seek_begin(0);
    if (!ReadMenuLines(menu, lines)) return false;
    // Gives one line for classic GRUB and two for GRUB 2, the second being the brace.
    const MenuLines entry = SplitLines(GrubChainLoadText(drive, partition, folder, kind));
    const size_t at = FindTitle(lines, kind);
    if (at == lines.size()) {
        lines.push_back(title);
        lines.insert(lines.end(), entry.begin(), entry.end());
    } else {
        // An earlier entry is rewritten in place: its chainloader line, and
        // for GRUB 2 its closing brace unless one follows already.
        const size_t line = at + 1;
        if (line < lines.size())
            lines[line] = entry[0];
        else
            lines.push_back(entry[0]);
        // With the title at index 5 the chainloader line is at 6, and the brace is looked for at
        // 7. If the menu ends at 6, the insertion position is the end of the list, which is valid.
        if (kind == GrubMenuKind::kGrub2 && (line + 1 >= lines.size() || Bare(lines[line + 1]) != "}"))
            lines.insert(lines.begin() + ptrdiff_t(line + 1), "}");
    }
    return WriteMenuLines(menu, lines);
}

bool RemoveGrubEntry(rio_dir& folder, rio_file& menu, GrubMenuKind kind) {
    MenuLines lines;
    menu.seek_begin(0);
    if (!ReadMenuLines(menu, lines)) return false;
    const size_t at = FindTitle(lines, kind);
    // An entry cut short is left alone: what follows may be another's.
    if (at == lines.size() || at + LinesAfterTitle(kind) >= lines.size()) return false;
    // For GRUB 2 with the title at index 5, this erases 5, 6 and 7; the check above made sure that
    // index 7 exists.
    lines.erase(lines.begin() + ptrdiff_t(at), lines.begin() + ptrdiff_t(at + 1 + LinesAfterTitle(kind)));
    if (!WriteMenuLines(menu, lines)) return false;
    // The files go only after the menu has been written without the entry, so a failed write does
    // not leave an entry whose files are gone.
    folder.delete_file(kSavedSectorName);
    folder.clear_error();   // a sector file already gone changes nothing
    std::unique_ptr<rio_dir> parent(folder.open_dir(u".."));
    std::unique_ptr<rio_dir> loader(parent ? parent->open_dir(kLoaderFolderName) : nullptr);
    folder.clear_error();
    if (!loader) {
        if (parent) parent->clear_error();
        return false;
    }
    if (IsFileIn(*loader, kLoaderImageName)) loader->delete_file(kLoaderImageName);
    const bool deleted = loader->ok();
    loader->clear_error();
    // The folder object is released before its directory is removed through the parent.
    loader.reset();
    if (deleted) {
        parent->remove_dir(kLoaderFolderName);
        parent->clear_error();   // a folder still holding other files stays
    }
    return true;
}

void ResetGrubMenuState() {
    std::lock_guard<std::mutex> guard(MenuLock());
    // Makes the next query search the menus again.
    g_entry_state = EntryState::kUnknown;
}

bool UpdateGrubMenus(GrubMenuMode mode, const std::vector<uint8_t>* launcher_sector, bool grub_detected,
                     GrubMenuHost& host) {
    std::lock_guard<std::mutex> guard(MenuLock());
    if (!grub_detected) return false;
    // Only a query may use the remembered state; adding and removing have to reach the menus
    // themselves.
    if (mode == GrubMenuMode::kQuery && g_entry_state != EntryState::kUnknown)
        return g_entry_state == EntryState::kPresent;
    constexpr int kFsNtfs = 10;
    constexpr int kFsSwap = 15;
    bool answer = false;
    for (const GrubMenuPartition& partition : host.Partitions()) {
        if (partition.id == 0 || partition.file_system == kFsNtfs || partition.file_system == kFsSwap) continue;
        std::unique_ptr<rio_dir> root = host.OpenRoot(partition.id);
        if (!root) continue;
        for (const GrubMenuLocation& location : GrubMenuLocations()) {
            std::unique_ptr<i_file> reader(root->open_file(location.path, false));
            if (!reader) {
                root->clear_error();
                continue;
            }
            std::unique_ptr<rio_file> editor;
            if (mode != GrubMenuMode::kQuery) {
                // The reader is closed first, so the menu is not held open twice when it is opened
                // for update.
                reader.reset();
                editor.reset(root->open_file_for_update(location.path, false));
                if (!editor) {
                    root->clear_error();
                    continue;
                }
            }
            const char16_t* rest = location.path;
            // The call takes the address of `rest`, which afterwards serves as the menu's name
            // within the opened folder.
            std::unique_ptr<rio_dir> folder(root->open_parent_dir(&rest));
            if (!folder) {
                root->clear_error();
                continue;
            }
            if (!IsFileIn(*folder, rest)) continue;
            switch (mode) {
            case GrubMenuMode::kAdd:
                // The sector file is written before the menu is touched, so no entry is added for
                // a sector that could not be saved.
                if (!launcher_sector || !WriteSectorFile(*folder, *launcher_sector)) break;
                // BIOS number 0x81 becomes drive 1, and partition number 3 becomes the zero-based
                // 2; GrubChainLoadText adds the one back for GRUB 2.
                if (AddGrubEntry(*editor, partition.bios_number - 0x80u, partition.number - 1, location.folder,
                                 location.kind)) {
                    g_entry_state = EntryState::kPresent;
                    answer = true;
                }
                break;
            case GrubMenuMode::kRemove:
                if (RemoveGrubEntry(*folder, *editor, location.kind)) {
                    g_entry_state = EntryState::kAbsent;
                    answer = true;
                }
                break;
            case GrubMenuMode::kQuery:
                if (HasGrubEntry(*folder, *reader, location.kind)) {
                    g_entry_state = EntryState::kPresent;
                    // A query stops at its first hit, whereas adding and removing go on through
                    // the remaining menus and answer true if at least one was changed.
                    return true;
                }
                break;
            }
        }
    }
    // A query that found nothing leaves the state unknown, so the next one searches again.
    return answer;
}

}  // namespace LoaderActivator
