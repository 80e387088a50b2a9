/*
 * Implements three kinds of bootable package, DOS, Linux and PXE. Each constructor reads file
 * names from XML, PlaceFiles opens those files and hands them to the media target, GetLoaderScript
 * writes the boot commands, and WritePackageDetails describes the package in XML for the medium.
 * These last three ask the namer separately, so they must use the same ordinal for the same file
 * or the script would point at a path that was not placed. SetKernelParameters changes the stored
 * kernel value, so it has to run before the script or the details are produced.
 */
#include "builder/packages.h"

#include "builder/builder_files.h"
#include "builder/configuration_script.h"
#include "builder/ramdisk.h"
#include "common/convert.h"
#include "config/archive/memory_file.h"
#include "config/registry/hive_file.h"
#include "config/xml/xml_node.h"
#include "loader/ramdisk_time_zone.h"

#define WZT_SOURCE_ID 0x00B18114

namespace Builder {

using Processor::InterfaceEntry;

namespace {

const char* const kKernelCommandLineParameter = "LinuxKernelCommandLine";

// The id serves as a yes-or-no question: the answered entry is tested for presence and not used
// otherwise.
bool AnswersStoredOnly(MediaTarget& target) {
    InterfaceEntry entry;
    target.QueryInterface(entry, MediaTarget::kStoredOnlyId);
    return !entry.IsEmpty();
}

// No separator is put between the two parts, so the root path has to bring its own. Scripts and
// XML use this joined form, while AddFile gets the name without the root.
String Joined(MediaTarget& target, const String& name) {
    String path = target.GetRootPath();
    path += name;
    return path;
}

std::shared_ptr<i_file> Shared(std::unique_ptr<i_file> file) { return std::shared_ptr<i_file>(std::move(file)); }

}  // namespace

// ---- shared -----------------------------------------------------------------------------

PackageBase::PackageBase(i_dir* directory) : directory_(Common::reopen_dir(directory)) {}
PackageBase::~PackageBase() = default;

std::unique_ptr<i_file> PackageBase::OpenFile(const char16_t* name) { return OpenBuilderFile(name, Directory()); }

// Searches depth first, testing a parameter before those nested in it. In a list of A, which holds
// B, followed by C, the order is A, B, C, and the first match wins. An empty name finds nothing.
AutoRef<ConfigurationParameters> FindParameter(const ParameterList& parameters, const std::string& name) {
    if (name.empty()) return AutoRef<ConfigurationParameters>();
    for (const AutoRef<ConfigurationParameters>& parameter : parameters) {
        if (parameter->GetName() == name) return parameter;
        const ParameterList nested = parameter->GetParameters();
        if (!nested.empty()) {
            AutoRef<ConfigurationParameters> found = FindParameter(nested, name);
            if (found) return found;
        }
    }
    return AutoRef<ConfigurationParameters>();
}

// Keeps everything up to and including the last dot and puts "etc" after it: "setup.exe" gives
// "setup.etc", and a path without a dot gives just "etc".
String ParametersPathOf(const String& programPath) {
    const int32_t dot = programPath.lastIndexOf(u'.');
    if (dot < 0) return String(u"etc");
    String path(icu::UnicodeString(programPath, 0, dot + 1));
    path += String(u"etc");
    return path;
}

// The token runs from `at` to the next space or the end of the text, and that space stays behind.
// Taking the token at 2 from "a product=x b" returns "product=x" and leaves "a  b" with two
// spaces.
std::string ExtractToken(std::string& text, size_t at) {
    size_t end = text.find(' ', at);
    if (end == std::string::npos) end = text.size();
    std::string token = text.substr(at, end - at);
    text.erase(at, end - at);
    return token;
}

// Uses the same token bounds as ExtractToken, so a token taken out of one text fits into another
// whatever the two lengths are.
void ReplaceToken(std::string& text, size_t at, const std::string& token) {
    size_t end = text.find(' ', at);
    if (end == std::string::npos) end = text.size();
    text.replace(at, end - at, token);
}

// ---- DOS -------------------------------------------------------------------------------

DosPackageBaseImpl::DosPackageBaseImpl(const xml_node* dosexe, const xml_node&, i_dir* directory)
    : PackageBase(directory) {
    if (dosexe) programName_ = dosexe->get_attribute("name", std::u16string());
}

String DosPackageBaseImpl::GetLoaderScript(MediaTarget& target, MediaNamer& namer) {
    String script(u"RUN ");
    // Ordinal 1 matches the one PlaceFiles uses, so both arrive at the same file name.
    script += Joined(target, namer.GetFileName(String(programName_), 1));
    script += String(u"\nRESTART\n");
    return script;
}

void DosPackageBaseImpl::PlaceFiles(MediaTarget& target, MediaNamer& namer) {
    programPath_ = namer.GetFileName(String(programName_), 1);
    target.AddFile(Shared(OpenFile(programName_.c_str())), programPath_);
    // Such a target gets the program alone, without the parameters document.
    if (AnswersStoredOnly(target)) return;
    AutoRef<Configuration> configuration = Processor::InterfaceCast<Configuration>(
        AutoRef<Interface>(Processor::InterfaceOf<DisplayableConfiguration>(&Self())));
    std::shared_ptr<i_file> document(WriteParametersDocument(configuration, kParametersSaveFlags).release());
    // The document lies beside the program under the same name with another ending, so its path
    // follows from the program's.
    target.AddFile(document, ParametersPathOf(programPath_));
}

std::unique_ptr<i_file> DosPackageBaseImpl::OpenProgram() { return OpenFile(programName_.c_str()); }

bool DosPackageBaseImpl::AnswerKindFaces(uint32_t id, InterfaceEntry& out) {
    return Processor::AnswerFace<DosConfiguration>(this, id, out);
}

void DosPackageBaseImpl::WritePackageDetails(MediaTarget& target, MediaNamer& namer, xml_node& element) {
    xml_node* dosexe = new xml_node("dosexe");
    element.append_child(dosexe);
    dosexe->set_attribute("name", Joined(target, namer.GetFileName(String(programName_), 1)).ToU16());
}

// ---- Linux -----------------------------------------------------------------------------

LinuxPackageBaseImpl::LinuxPackageBaseImpl(const xml_node* kernel, const xml_node& configuration, i_dir* directory)
    : PackageBase(directory) {
    if (kernel) {
        kernelName_ = kernel->get_attribute("name", std::u16string());
        kernelValue_ = kernel->get_attribute("value", "");
    }
    // The initrd element is looked up in the configuration and not inside the kernel element.
    // Without one the name stays empty.
    if (const xml_node* initrd = configuration.find_child("initrd"))
        initrdName_ = initrd->get_attribute("name", std::u16string());
}

String LinuxPackageBaseImpl::GetKernelParameters() {
    AutoRef<DisplayableConfiguration> displayable(Processor::InterfaceCast<DisplayableConfiguration>(
        AutoRef<Interface>(Processor::InterfaceOf<DisplayableConfiguration>(&Self()))));
    if (!displayable) return String();
    AutoRef<ConfigurationParameters> found = FindParameter(displayable->GetParameters(), kKernelCommandLineParameter);
    if (!found) return String();
    // The leading space lets GetLoaderScript append the result directly to the kernel line: a
    // value of "acpi=off" comes back as " acpi=off". Without the parameter the result is empty and
    // adds nothing.
    String text(u" ");
    text += found->GetValue().AsString();
    return text;
}

// The initrd has ordinal 1 and the kernel 2, as in PlaceFiles and WritePackageDetails. After the
// kernel's path come the stored value, the parameter's text and "quiet", in that order: "vga=791"
// and "acpi=off" end the line with "vga=791 acpi=off quiet".
String LinuxPackageBaseImpl::GetLoaderScript(MediaTarget& target, MediaNamer& namer) {
    String script(u"VGA VESA\nMBRCRCS ON /SKIPBOOT\nINITRD ");
    script += Joined(target, namer.GetFileName(String(initrdName_), 1));
    script += String(u" /S\n");
    script += String(u"KERNEL ");
    script += Joined(target, namer.GetFileName(String(kernelName_), 2));
    if (!kernelValue_.empty()) {
        script += String(u" ");
        script += String(Common::WideFromNarrow(kernelValue_.c_str()));
    }
    script += GetKernelParameters();
    script += String(u" quiet\n");
    return script;
}

void LinuxPackageBaseImpl::PlaceFiles(MediaTarget& target, MediaNamer& namer) {
    initrdPath_ = namer.GetFileName(String(initrdName_), 1);
    kernelPath_ = namer.GetFileName(String(kernelName_), 2);
    std::shared_ptr<i_file> ramdisk = Shared(OpenInitrd());
    // For other targets the initrd is rewritten with the parameters document and the
    // configuration's ramdisk files added. A stored-only target gets it as it was opened.
    if (!AnswersStoredOnly(target)) {
        AutoRef<Configuration> configuration = Processor::InterfaceCast<Configuration>(
            AutoRef<Interface>(Processor::InterfaceOf<DisplayableConfiguration>(&Self())));
        // Declared outside the try block so that the handler can still release what was collected
        // before the error.
        std::vector<RamdiskFile> additions;
        try {
            std::shared_ptr<Common::MemoryFile> document(
                WriteParametersDocument(configuration, kParametersSaveFlags).release());
            additions.push_back(RamdiskFile{document, "/etc/config"});
            CollectRamdiskFiles(target.GetBuilderDirectory(), *configuration, additions);
        } catch (const Common::Error&) {
            ReleaseRamdiskFiles(additions);
            throw;
        }
        std::shared_ptr<Common::MemoryFile> rewritten(Common::MemoryFile::Create());
        if (!rewritten) throw Common::Error(WZT_SITE(1), Common::kErrorNoMemory);
        std::vector<LinuxEx::RamdiskItem> items;
        // The items hold plain pointers to files owned by `additions`, so that list must stay
        // filled until the append has finished.
        for (const RamdiskFile& file : additions) items.push_back(LinuxEx::RamdiskItem{file.file.get(), file.path});
        const Common::Error error = LinuxEx::AppendTimeZoneToRamdisk(rewritten.get(), ramdisk.get(), items, -1);
        items.clear();
        // The append reports failure by its return value, so releasing here, before the code is
        // tested, covers success and failure alike.
        ReleaseRamdiskFiles(additions);
        if (error.Code() != 0) throw Common::Error(WZT_SITE(2), error.Code());
        // The target receives the new ramdisk positioned at its first byte.
        rewritten->seek_begin(0);
        ramdisk = rewritten;
    }
    target.AddFile(ramdisk, initrdPath_);
    target.AddFile(Shared(OpenKernel()), kernelPath_);
}

// Gives the initrd as stored. The additions are made in PlaceFiles and do not show here.
std::unique_ptr<i_file> LinuxPackageBaseImpl::OpenInitrd() { return OpenFile(initrdName_.c_str()); }
std::unique_ptr<i_file> LinuxPackageBaseImpl::OpenKernel() { return OpenFile(kernelName_.c_str()); }

// Merges `text` into the stored kernel value. For the two keys, the new token replaces the stored
// one in place, and the rest is appended. With "ro product=old" stored, "product=new debug" gives
// "ro product=new  debug". A token whose key the stored value lacks is taken out of `text` and not
// added. Each call appends again to what earlier calls left.
void LinuxPackageBaseImpl::SetKernelParameters(const std::string& text) {
    std::string working = text;
    for (const char* key : {"product=", "media_for"}) {
        const size_t at = working.find(key);
        if (at == std::string::npos) continue;
        const std::string token = ExtractToken(working, at);
        const size_t own = kernelValue_.find(key);
        if (own != std::string::npos) ReplaceToken(kernelValue_, own, token);
    }
    kernelValue_ += " ";
    kernelValue_ += working;
}

bool LinuxPackageBaseImpl::AnswerKindFaces(uint32_t id, InterfaceEntry& out) {
    // The second face is tried when the first does not answer the id.
    return Processor::AnswerFace<LinuxConfiguration>(this, id, out) ||
           Processor::AnswerFace<KernelParametersSetter>(this, id, out);
}

void LinuxPackageBaseImpl::WritePackageDetails(MediaTarget& target, MediaNamer& namer, xml_node& element) {
    xml_node* kernel = new xml_node("kernel");
    element.append_child(kernel);
    kernel->set_attribute("name", Joined(target, namer.GetFileName(String(kernelName_), 2)).ToU16());
    // The attribute is left out when empty, which the constructor reads back as an empty value.
    // Text from the command line parameter is not part of it and goes into the loader script
    // alone.
    if (!kernelValue_.empty()) kernel->set_attribute("value", kernelValue_.c_str());
    xml_node* initrd = new xml_node("initrd");
    element.append_child(initrd);
    initrd->set_attribute("name", Joined(target, namer.GetFileName(String(initrdName_), 1)).ToU16());
}

// ---- PXE -------------------------------------------------------------------------------

namespace {
PXEFileEntry MakePXEEntry(std::u16string name, std::u16string target) {
    // The copy has to be made before `name` is moved from in the next line.
    if (target.empty()) target = name;
    return PXEFileEntry{std::move(name), std::move(target)};
}
}  // namespace

PXEPackageBaseImpl::PXEPackageBaseImpl(const xml_node* pxeboot, const xml_node&, i_dir* directory)
    : PackageBase(directory) {
    // Without the element the boot image's names and the file list stay empty.
    if (!pxeboot) return;
    bootImage_ = MakePXEEntry(pxeboot->get_attribute("name", std::u16string()),
                              pxeboot->get_attribute("target", std::u16string()));
    if (const xml_node* folder = pxeboot->find_child("directory")) {
        for (auto it = folder->children_begin(); it != folder->children_end(); ++it) {
            // Other children of the folder are skipped and take no ordinal, since numbers are
            // given by position in the finished list.
            if ((*it)->name() != "file") continue;
            const std::u16string name = (*it)->text_count() ? (*it)->text(0) : std::u16string();
            bootFiles_.push_back(MakePXEEntry(name, (*it)->get_attribute("target", std::u16string())));
        }
    }
}

String PXEPackageBaseImpl::GetLoaderScript(MediaTarget& target, MediaNamer& namer) {
    String script(u"VGA VESA\nMBRCRCS ON\nCHAINBOOT ");
    script += Joined(target, namer.GetFileName(String(bootImage_.name), 1));
    script += String(u"\n");
    return script;
}

void PXEPackageBaseImpl::PlaceFiles(MediaTarget& target, MediaNamer& namer) {
    target.AddFile(Shared(OpenFile(bootImage_.name.c_str())), namer.GetFileName(String(bootImage_.name), 1));
    // The boot image holds ordinal 1, so three boot files get 2, 3 and 4 in list order.
    // WritePackageDetails counts the same way, and the two must change together.
    uint32_t number = 2;
    for (const PXEFileEntry& file : bootFiles_) {
        target.AddFile(Shared(OpenFile(file.name.c_str())),
                       namer.GetTargetName(String(file.name), String(file.target), number));
        ++number;
    }
}

PXEFile PXEPackageBaseImpl::GetBootImage() {
    return PXEFile{bootImage_.name, bootImage_.target, Shared(OpenFile(bootImage_.name.c_str()))};
}

// Each call opens the files anew, and each returned entry shares ownership of its open file.
std::vector<PXEFile> PXEPackageBaseImpl::GetBootFiles() {
    std::vector<PXEFile> files;
    for (const PXEFileEntry& file : bootFiles_)
        files.push_back(PXEFile{file.name, file.target, Shared(OpenFile(file.name.c_str()))});
    return files;
}

bool PXEPackageBaseImpl::AnswerKindFaces(uint32_t id, InterfaceEntry& out) {
    return Processor::AnswerFace<PXEConfiguration>(this, id, out);
}

void PXEPackageBaseImpl::WritePackageDetails(MediaTarget& target, MediaNamer& namer, xml_node& element) {
    xml_node* pxeboot = new xml_node("pxeboot");
    element.append_child(pxeboot);
    pxeboot->set_attribute("name", Joined(target, namer.GetFileName(String(bootImage_.name), 1)).ToU16());
    // The target is written back as it was read, while the name above becomes the file's path on
    // the medium.
    pxeboot->set_attribute("target", bootImage_.target);
    // Without boot files no "directory" element is written, which the constructor accepts as an
    // empty list.
    if (bootFiles_.empty()) return;
    xml_node* folder = new xml_node("directory");
    pxeboot->append_child(folder);
    uint32_t number = 2;
    for (const PXEFileEntry& file : bootFiles_) {
        xml_node* entry = new xml_node("file");
        folder->append_child(entry);
        entry->text(0) = Joined(target, namer.GetTargetName(String(file.name), String(file.target), number)).ToU16();
        entry->set_attribute("target", file.target);
        ++number;
    }
}

}  // namespace Builder
