// Outside Windows: the root folder is the current directory, there is no
// registry and no network adapter, and the agent's ports are its defaults.
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

#include "builder/host.h"
#include "common/text.h"
#include "file/posix_dir.h"

namespace Builder {

namespace {

// A host folder that also opens the folder holding a path (as Windows
// directories do): absolute paths from the root, others below itself,
// "/" and "\" both separating.  The folders it opens are of its kind.
class PathDir : public posix_dir {
public:
    using posix_dir::open_dir;
    explicit PathDir(std::string path) : posix_dir(Trimmed(path)), text_(Common::Utf8ToUtf16(WithSlash(path))) {}

    const char16_t* path_text() override { return text_.c_str(); }
    rio_dir* open_dir(const char16_t* name) override {
        std::unique_ptr<rio_dir> plain(posix_dir::open_dir(name));
        if (!plain) return nullptr;
        const std::u16string entry = name ? name : u"";
        return new PathDir(entry == u"." ? host_path() : WithSlash(host_path()) + Common::Utf16ToUtf8(entry));
    }
    // "." removes the folder itself, as a tree removal asks of each folder.
    void remove_dir(const char16_t* name) override {
        if (!name || std::u16string(name) != u".") return posix_dir::remove_dir(name);
        if (::rmdir(host_path().c_str()) != 0) {
            record(Common::kErrorDeleteFailed);
            return;
        }
        clear_error();
    }
    i_dir* open_dir(iterator* entry) override {
        if (!entry || !entry->name()) return posix_dir::open_dir(entry);
        return open_dir(entry->name());
    }
    rio_dir* open_parent_dir(const char16_t** path) override {
        if (!path || !*path) {
            record(0x40011);
            return nullptr;
        }
        std::u16string text(*path);
        const size_t cut = text.find_last_of(u"/\\:");
        if (cut == std::u16string::npos) return open_dir(u".");
        std::string folder = Common::Utf16ToUtf8(text.substr(0, cut + 1));
        for (char& c : folder)
            if (c == '\\') c = '/';
        if (folder[0] != '/') folder = WithSlash(host_path()) + folder;
        struct stat info {};
        if (::stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
            record(0x40011);
            return nullptr;
        }
        clear_error();
        *path += cut + 1;
        return new PathDir(folder);
    }

private:
    static std::string WithSlash(const std::string& path) {
        return !path.empty() && path.back() == '/' ? path : path + "/";
    }
    static std::string Trimmed(const std::string& path) {
        return path.size() > 1 && path.back() == '/' ? path.substr(0, path.size() - 1) : path;
    }
    std::u16string text_;
};

class PosixHost : public Host {
public:
    i_dir* CurrentDirectory() override { return &root_; }
    Processor::AutoRef<Processor::RegKey> OpenMachineKey(const Processor::String&, bool) override {
        return Processor::AutoRef<Processor::RegKey>();
    }
    void ListAdapters(std::vector<NetworkAdapterSettings>&) override {}
    void ListInterfaces(std::vector<NetworkInterfaceName>&) override {}
    void LoadAgentPorts(AgentPorts& ports) override { ports = AgentPorts(); }
    i_dir* OpenTemporaryDirectory() override {
        const char* temporary = std::getenv("TMPDIR");
        return NewHostDirectory(temporary && *temporary ? temporary : "/tmp");
    }

private:
    PathDir root_{"/"};
};

}  // namespace

i_dir* NewHostDirectory(const std::string& path) { return new PathDir(path); }

Host& PlatformHost() {
    static PosixHost host;
    return host;
}

}  // namespace Builder
