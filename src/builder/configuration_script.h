// The configuration script: writes the parameters of one configuration as
// nested XML elements, one per parameter, named after it and holding its
// value's text.  Saved as a document it is "/etc/config" of the boot
// environment.
#pragma once

#include <cstdint>
#include <memory>

#include "builder/interfaces.h"
#include "processor/xml_script.h"

namespace Common {
class MemoryFile;
}

namespace Builder {

class ConfigurationScript : public Processor::XMLScript {
public:
    explicit ConfigurationScript(const AutoRef<Configuration>& configuration);
    ~ConfigurationScript() override;

    uint32_t ParseTag(const std::string& tag) override;
    bool Run(Processor::Script& writer) override;
    virtual void WriteParameters(Processor::XMLScript& writer, const ParameterList& parameters);

    static String GetRootPath() { return String(u"/etc/config"); }

private:
    AutoRef<Configuration> configuration_;
};

// The save flags of the parameters documents: what the loader package
// writer passes, and what the DOS and Linux packages pass.
constexpr unsigned kParametersSaveFlags = 3;

// The parameters document of `configuration` ("parameters" root) saved with
// `flags` into a new memory file set back to its start; the memory file's
// error is raised.
std::unique_ptr<Common::MemoryFile> WriteParametersDocument(const AutoRef<Configuration>& configuration,
                                                            unsigned flags);

}  // namespace Builder
