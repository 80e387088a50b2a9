/*
 * Reads and edits two multi-string registry values below the current control set of a SYSTEM key.
 * Each edit is a full round: read the value, split it into a list, change the list, join it and
 * write the whole value back. The two values treat a failed read differently: for BootExecute it
 * ends the edit with an error, for UnmovableFiles it counts as an empty list. Nothing is kept
 * between calls, so concurrent edits of one value could overwrite each other.
 */
#include "loader/windows_lists.h"

#define WZT_SOURCE_ID 0x00B11140

namespace LoaderActivator {

namespace {

const char16_t kSessionManager[] = u"Control\\Session Manager";
const char16_t kBootExecute[] = u"BootExecute";
const char16_t kSnapshotService[] = u"Services\\frzman";
const char16_t kUnmovableFiles[] = u"UnmovableFiles";

// Also hands out the opened control set, so that the caller writes back to the very one it read
// from. `list` is assigned on success alone; a read error stops the callers before they write, so
// a list that could not be read is not replaced by a shorter one.
Common::Error ReadBootExecute(Fdisk::RegKey& system, std::unique_ptr<Fdisk::RegKey>& control_set,
                              qzv::multi_string_list& list) {
    Common::Error error = qzv::open_current_control_set(system, control_set);
    if (!error.IsEmpty()) return error;
    std::u16string text;
    error = qzv::read_string_value(*control_set, kSessionManager, kBootExecute, text);
    if (!error.IsEmpty()) return error;
    list = qzv::multi_string_list(text);
    return Common::Error();
}

Common::Error WriteBootExecute(Fdisk::RegKey& control_set, const qzv::multi_string_list& list) {
    return qzv::write_string_value(control_set, kSessionManager, kBootExecute, list.Join(),
                                   qzv::kValueMultiString);
}

}  // namespace

// With no dot, find gives npos and substr returns the whole name. The first dot counts, not the
// last: "tool.v2.exe" gives "tool".
std::u16string ProgramStem(const std::u16string& program) { return program.substr(0, program.find(u'.')); }

std::u16string BootExecuteEntry(const std::u16string& program, const std::u16string& argument) {
    return ProgramStem(program) + u" " + argument;
}

Common::Error AddBootExecuteEntry(Fdisk::RegKey& system, const std::u16string& program,
                                  const std::u16string& argument) {
    std::unique_ptr<Fdisk::RegKey> control_set;
    qzv::multi_string_list list;
    const Common::Error error = ReadBootExecute(system, control_set, list);
    if (!error.IsEmpty()) return error;
    const std::u16string entry = BootExecuteEntry(program, argument);
    // FindEqual gives an index, or a negative number when there is no match. Stopping here makes a
    // repeated installation harmless: the entry is not doubled.
    if (list.FindEqual(entry, 0) >= 0) return Common::Error();
    list.Insert(entry, list.Count());
    return WriteBootExecute(*control_set, list);
}

Common::Error ListBootExecuteEntries(Fdisk::RegKey& system, const std::u16string& program,
                                     std::vector<std::u16string>& arguments) {
    arguments.clear();
    std::unique_ptr<Fdisk::RegKey> control_set;
    qzv::multi_string_list list;
    const Common::Error error = ReadBootExecute(system, control_set, list);
    if (!error.IsEmpty()) return error;
    // The space belongs to the prefix, so for "auto_reactivate.exe" an entry "auto_reactivate2 x"
    // does not match. The prefix is folded once, and each entry's start is folded the same way
    // before the comparison.
    const std::u16string prefix = qzv::fold_ascii(ProgramStem(program) + u" ");
    for (size_t i = 0; i < list.Count(); ++i) {
        const std::u16string& entry = list.Entry(i);
        // The prefix of "auto_reactivate.exe" is 16 units long, so "AUTO_REACTIVATE Abc" yields
        // "Abc", cut from the unfolded entry. An entry that ends right after the space yields an
        // empty argument; the bare stem is too short and is skipped.
        if (entry.size() >= prefix.size() && qzv::fold_ascii(entry.substr(0, prefix.size())) == prefix)
            arguments.push_back(entry.substr(prefix.size()));
    }
    return Common::Error();
}

Common::Error RemoveBootExecuteEntries(Fdisk::RegKey& system, const std::u16string& program,
                                       const std::u16string& argument) {
    std::unique_ptr<Fdisk::RegKey> control_set;
    qzv::multi_string_list list;
    const Common::Error error = ReadBootExecute(system, control_set, list);
    if (!error.IsEmpty()) return error;
    const std::u16string entry = BootExecuteEntry(program, argument);
    // The search resumes at the erased index, not after it, because the next entry has moved
    // there. With A, X, X, B the first X goes at 1, the second is found at 1 again, and then the
    // search fails and ends the loop.
    for (int at = list.FindEqual(entry, 0); at >= 0; at = list.FindEqual(entry, size_t(at))) list.Erase(size_t(at), 1);
    return WriteBootExecute(*control_set, list);
}

std::unique_ptr<qzv::multi_string_list> ReadUnmovableFiles(Fdisk::RegKey& system) {
    std::unique_ptr<Fdisk::RegKey> control_set;
    // Null is kept for this failure alone, so the edits below can give up instead of treating it
    // as an empty list.
    if (!qzv::open_current_control_set(system, control_set).IsEmpty()) return nullptr;
    std::u16string text;
    // A missing or unreadable value is an empty list: nothing is kept in place yet.
    if (!qzv::read_string_value(*control_set, kSnapshotService, kUnmovableFiles, text).IsEmpty()) text.clear();
    return std::make_unique<qzv::multi_string_list>(text);
}

bool WriteUnmovableFiles(Fdisk::RegKey& system, const qzv::multi_string_list& list) {
    std::unique_ptr<Fdisk::RegKey> control_set;
    // Opens the control set again, since ReadUnmovableFiles returns just the list and not the key
    // it came from.
    if (!qzv::open_current_control_set(system, control_set).IsEmpty()) return false;
    return qzv::write_string_value(*control_set, kSnapshotService, kUnmovableFiles, list.Join(),
                                   qzv::kValueMultiString)
        .IsEmpty();
}

bool AddUnmovablePath(Fdisk::RegKey& system, const std::u16string& path) {
    std::unique_ptr<qzv::multi_string_list> list = ReadUnmovableFiles(system);
    if (!list) return false;
    // A path already listed is a success: the wanted state holds and no write is needed.
    if (list->FindEqual(path, 0) >= 0) return true;
    list->Insert(path, list->Count());
    return WriteUnmovableFiles(system, *list);
}

bool RemoveUnmovablePath(Fdisk::RegKey& system, const std::u16string& path) {
    std::unique_ptr<qzv::multi_string_list> list = ReadUnmovableFiles(system);
    if (!list) return false;
    bool removed = false;
    for (int at = list->FindEqual(path, 0); at >= 0; at = list->FindEqual(path, size_t(at))) {
        list->Erase(size_t(at), 1);
        removed = true;
    }
    // With nothing removed the result is true without a write; otherwise it is the outcome of the
    // write.
    return !removed || WriteUnmovableFiles(system, *list);
}

}  // namespace LoaderActivator
