// The package bases of the three kinds of configuration: the loader script
// lines, the files put on the media and the package's setup elements.
// Each completes a `CommonConfigurationImpl` (configuration.cpp).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "builder/interfaces.h"

namespace Builder {

// What every package base shares: the configuration's folder and the
// search for its files.
class PackageBase : public ConfigurationPlacement {
public:
    std::unique_ptr<i_file> OpenFile(const char16_t* name) override;

protected:
    explicit PackageBase(i_dir* directory);
    ~PackageBase() override;
    // The configuration this package base completes.
    virtual DisplayableConfiguration& Self() = 0;
    i_dir* Directory() const { return directory_.get(); }

private:
    std::unique_ptr<i_dir> directory_;
};

class DosPackageBaseImpl : public PackageBase, public DosConfiguration {
public:
    static constexpr const char* kKindElement = "dosexe";
    DosPackageBaseImpl(const xml_node* dosexe, const xml_node& configuration, i_dir* directory);

    String GetLoaderScript(MediaTarget& target, MediaNamer& namer) override;
    void PlaceFiles(MediaTarget& target, MediaNamer& namer) override;
    std::unique_ptr<i_file> OpenProgram() override;

protected:
    bool AnswerKindFaces(uint32_t id, Processor::InterfaceEntry& out);
    void WritePackageDetails(MediaTarget& target, MediaNamer& namer, xml_node& element);

private:
    std::u16string programName_;
    String programPath_;
};

class LinuxPackageBaseImpl : public PackageBase, public LinuxConfiguration, public KernelParametersSetter {
public:
    static constexpr const char* kKindElement = "kernel";
    LinuxPackageBaseImpl(const xml_node* kernel, const xml_node& configuration, i_dir* directory);

    String GetLoaderScript(MediaTarget& target, MediaNamer& namer) override;
    void PlaceFiles(MediaTarget& target, MediaNamer& namer) override;
    std::unique_ptr<i_file> OpenInitrd() override;
    std::unique_ptr<i_file> OpenKernel() override;
    std::string GetKernelCommandLine() override { return kernelValue_; }
    void SetKernelParameters(const std::string& text) override;

    // " " and the "LinuxKernelCommandLine" parameter's text, or nothing.
    String GetKernelParameters();

protected:
    bool AnswerKindFaces(uint32_t id, Processor::InterfaceEntry& out);
    void WritePackageDetails(MediaTarget& target, MediaNamer& namer, xml_node& element);

private:
    std::u16string kernelName_;
    std::u16string initrdName_;
    std::string kernelValue_;
    String initrdPath_;
    String kernelPath_;
};

struct PXEFileEntry {
    std::u16string name;
    std::u16string target;
};

class PXEPackageBaseImpl : public PackageBase, public PXEConfiguration {
public:
    static constexpr const char* kKindElement = "pxeboot";
    PXEPackageBaseImpl(const xml_node* pxeboot, const xml_node& configuration, i_dir* directory);

    String GetLoaderScript(MediaTarget& target, MediaNamer& namer) override;
    void PlaceFiles(MediaTarget& target, MediaNamer& namer) override;
    PXEFile GetBootImage() override;
    std::vector<PXEFile> GetBootFiles() override;

protected:
    bool AnswerKindFaces(uint32_t id, Processor::InterfaceEntry& out);
    void WritePackageDetails(MediaTarget& target, MediaNamer& namer, xml_node& element);

private:
    PXEFileEntry bootImage_;
    std::vector<PXEFileEntry> bootFiles_;
};

// The first parameter named `name`, depth first in document order.
AutoRef<ConfigurationParameters> FindParameter(const ParameterList& parameters, const std::string& name);
// The DOS parameters document's media path: everything after the path's
// last "." replaced by "etc".
String ParametersPathOf(const String& programPath);
// Cuts the token at `at` (up to the next blank) out of `text`.
std::string ExtractToken(std::string& text, size_t at);
// Replaces the token at `at` of `text` by `token`.
void ReplaceToken(std::string& text, size_t at, const std::string& token);

}  // namespace Builder
