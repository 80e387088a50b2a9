/*
 * Reads the builder's registry key, for the list of installed documents and for single texts, and
 * finds the files that a configuration names. The registry, the archive and the current directory
 * are reached through CurrentHost(), so a host put in with SetHost redirects them. OpenBuilderFile
 * tries its places in turn and asks ReadBuilderRegistryText for the last one, the program's
 * folder. A place without the file costs a dropped error; the search raises its own when no place
 * is left.
 */
#include "builder/builder_files.h"

#include "builder/host.h"
#include "common/catalog_entries.h"
#include "common/message_catalog.h"
#include "file/file_object.h"

#define WZT_SOURCE_ID 0x00B18111

namespace Builder {

namespace {

using Processor::AutoRef;
using Processor::String;
using Processor::Variant;

String Branding(const char* name) {
    const char16_t* text = CurrentHost().BrandingString(name);
    return String(text ? text : u"");
}

// Each NUL-separated text of a multi-string, read within its length: a list
// without its closing empty text ends where the value ends.
void AppendMultiString(const String& value, std::vector<String>& list) {
    const int32_t length = value.length();
    int32_t at = 0;
    // The first empty text ends the list. "a", NUL, "b", NUL, NUL has length 5: the texts start at
    // 0 and 2, and the NUL at 4 stops the loop. Without the last two NULs the length is 3, the
    // second text ends there, and `at` becomes 4, past the end.
    while (at < length && value.charAt(at) != 0) {
        int32_t end = at;
        while (end < length && value.charAt(end) != 0) ++end;
        list.push_back(String(icu::UnicodeString(value, at, end - at)));
        at = end + 1;
    }
}

i_file* OpenIn(i_dir* directory, const char16_t* name) {
    if (!directory) return nullptr;
    i_file* file = directory->open_file(name, false);
    if (!file) Common::DropError(directory->take_error());   // the search goes on
    return file;
}

}  // namespace

bool ReadInstalledProductList(std::vector<String>& list) {
    const String path = Branding("builder_registry_key");
    if (path.IsEmpty()) return false;
    AutoRef<Processor::RegKey> key = CurrentHost().OpenMachineKey(path, true);
    if (!key) return false;
    const String valueName = Branding("builder_products");
    if (!valueName.IsEmpty()) {
        AutoRef<Processor::RegValue> value = key->GetValue(valueName);
        if (value) {
            Variant data;
            value->Get(data, false);
            if (!data.IsEmpty()) {
                const String& text = data.GetString();
                if (!text.IsEmpty()) AppendMultiString(text, list);
            }
        }
    }
    AutoRef<Processor::RegKey> products = key->OpenKey(String(u"Products"));
    // The texts appended above stay in the list although the result is false.
    if (!products) return false;
    std::unique_ptr<Processor::RegKey::Iterator> it(products->Values());
    for (; it && it->IsValid(); it->Next()) {
        AutoRef<Processor::RegValue> value = it->CurrentValue();
        if (!value) continue;
        Variant data;
        value->Get(data, false);
        if (data.IsEmpty()) continue;
        list.push_back(data.GetString());
    }
    return true;
}

// `out` is assigned just before the true return, so on false it still holds the caller's text.
bool ReadBuilderRegistryText(String& out, const char* name) {
    const String path = Branding("builder_registry_key");
    if (path.IsEmpty()) return false;
    AutoRef<Processor::RegKey> key = CurrentHost().OpenMachineKey(path, false);
    if (!key) return false;
    AutoRef<Processor::RegValue> value = key->FindValue(Branding(name));
    if (!value) return false;
    Variant data;
    value->Get(data, false);
    if (data.IsEmpty()) return false;
    out = data.GetString();
    return true;
}

std::unique_ptr<i_file> OpenBuilderFile(const char16_t* name, i_dir* directory) {
    if (i_file* member = CurrentHost().OpenArchiveMember(name)) return std::unique_ptr<i_file>(member);
    if (i_file* file = OpenIn(directory, name)) return std::unique_ptr<i_file>(file);
    const char16_t* last = name;
    bool inSubfolder = false;
    if (directory) {
        std::unique_ptr<i_dir> holder(directory->open_parent_dir(&last));
        if (holder) {
            inSubfolder = true;
            if (i_file* file = OpenIn(holder.get(), last)) return std::unique_ptr<i_file>(file);
        } else {
            Common::DropError(directory->take_error());
            last = name;
        }
    }
    String program;
    if (ReadBuilderRegistryText(program, "builder_exe_path")) {
        i_dir* current = CurrentHost().CurrentDirectory();
        // programName points into this string, which therefore has to outlive the call below.
        const std::u16string programPath = program.ToU16();
        const char16_t* programName = programPath.c_str();
        std::unique_ptr<i_dir> folder(current ? current->open_parent_dir(&programName) : nullptr);
        if (folder) {
            // For "sub/a.bin" the program's folder is searched for "a.bin" when the sub-folder
            // could be opened, and for the whole name otherwise.
            if (i_file* file = OpenIn(folder.get(), inSubfolder ? last : name)) return std::unique_ptr<i_file>(file);
        } else if (current) {
            Common::DropError(current->take_error());
        }
    }
    const char16_t* text = Common::MessageText(Common::kMsgFileNotFound);
    throw Common::Error(WZT_SITE(1), Common::kErrorNotFound, text ? text : u"");
}

}  // namespace Builder
