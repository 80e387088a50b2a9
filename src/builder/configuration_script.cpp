/*
 * Writes a configuration's parameters as an XML tree and saves it to memory.
 * WriteParametersDocument runs the script on a bare root element, hands that root to a document
 * and saves it. Run supplies the top-level parameters, and WriteParameters calls itself for those
 * nested below them.
 */
#include "builder/configuration_script.h"

#include "config/archive/memory_file.h"
#include "config/xml/xml_document.h"
#include "config/xml/xml_node.h"

#define WZT_SOURCE_ID 0x00B18101

namespace Builder {

namespace {

// Type tags whose text is written; the others leave the element empty.
bool HasText(int32_t type) {
    switch (type) {
    case Variant::TDate:
    case Variant::TDouble:
    case Variant::TLong:
    case Variant::TString:
    case Variant::TLong64:
    case Variant::TBinary:
    case Variant::TIdentifier:
    case Variant::TBool: return true;
    default: return false;
    }
}

}  // namespace

ConfigurationScript::ConfigurationScript(const AutoRef<Configuration>& configuration)
    : configuration_(configuration) {}

ConfigurationScript::~ConfigurationScript() { configuration_.Reset(); }

// No tag is told apart: whatever the text, the answer is 1.
uint32_t ConfigurationScript::ParseTag(const std::string&) { return 1; }

bool ConfigurationScript::Run(Processor::Script& writer) {
    auto* target = dynamic_cast<Processor::XMLScript*>(&writer);
    AutoRef<DisplayableConfiguration> displayable = Processor::InterfaceCast<DisplayableConfiguration>(configuration_);
    // A configuration that cannot be displayed, or a writer that is not an XML one, is no failure:
    // nothing is written and the result is still true.
    if (!displayable || !target) return true;
    const ParameterList parameters = displayable->GetParameters();
    if (!parameters.empty()) WriteParameters(*target, parameters);
    return true;
}

void ConfigurationScript::WriteParameters(Processor::XMLScript& writer, const ParameterList& parameters) {
    for (const AutoRef<ConfigurationParameters>& parameter : parameters) {
        xml_node* element = writer.BeginElement(parameter->GetName().c_str());
        const Variant value = parameter->GetValue();
        String text;
        // For the other types text stays empty, but the element is still written, so the
        // parameter's name remains visible in the document.
        if (HasText(value.GetType())) text = value.AsString();
        writer.SetValue(element, "", text.ToU16());
        const ParameterList nested = parameter->GetParameters();
        // The element is still open here, so nested parameters become its children. For a
        // parameter "net" that holds "ip", "ip" begins and ends before "net" ends.
        if (!nested.empty()) WriteParameters(writer, nested);
        writer.EndElement(element, false);
    }
}

std::unique_ptr<Common::MemoryFile> WriteParametersDocument(const AutoRef<Configuration>& configuration,
                                                            unsigned flags) {
    ConfigurationScript script(configuration);
    auto root = std::make_unique<xml_node>("parameters");
    script.RunElement(root.get());
    xml_document document;
    // The document takes over the root; until this release the unique_ptr frees it if the script
    // throws.
    document.set_root(root.release());
    std::unique_ptr<Common::MemoryFile> file(Common::MemoryFile::Create());
    if (!file) throw Common::Error(WZT_SITE(1), Common::kErrorNoMemory);
    document.save(*file, flags);
    // Write errors are kept in the file object, so they have to be asked for after saving or a
    // cut-off document would be returned.
    if (file->failed()) throw file->take_error();
    file->seek_begin(0);
    return file;
}

}  // namespace Builder
