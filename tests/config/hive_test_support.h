// Shared helpers of the hive tests: fixtures from the generator script, the
// hivex oracle, and a dump of a hive as this code reads it.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include "common/text.h"
#include "config/registry/hive_key.h"
#include "hive_host_dir.h"
#include "support/file_bytes.h"

namespace Testing {

inline std::string HiveScripts() { return WZT_HIVE_SCRIPTS; }

inline int Shell(const std::string& command) { return std::system(command.c_str()); }

// The output of a shell command, and its exit status.
inline std::string Capture(const std::string& command, int* status = nullptr) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return out;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    const int rc = pclose(pipe);
    if (status) *status = rc;
    return out;
}

inline std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// One folder per test under the build tree, emptied first.
inline std::string WorkDir(const std::string& name) {
    const std::string dir = std::string(WZT_HIVE_WORK) + "/" + name;
    Shell("rm -rf '" + dir + "' && mkdir -p '" + dir + "'");
    return dir;
}

// The Python interpreter, looked up once: a version manager's shim in PATH
// would otherwise start a chain of processes for every script run.
inline const std::string& Python() {
    static const std::string python = [] {
        std::string path = Capture("python3 -c 'import sys; print(sys.executable)' 2>/dev/null");
        while (!path.empty() && isspace(static_cast<unsigned char>(path.back()))) path.pop_back();
        return path.empty() ? std::string("python3") : "'" + path + "'";
    }();
    return python;
}

// The fixture cache of this generator: one folder per content of
// make_hives.py, shared by every test program of the run (they run side by
// side); folders of older generators are dropped.
inline const std::string& HiveCache() {
    static const std::string cache = [] {
        std::ifstream in(HiveScripts() + "/make_hives.py", std::ios::binary);
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        char name[32];
        std::snprintf(name, sizeof name, "%016zx", std::hash<std::string>{}(text));
        const std::string root = std::string(WZT_HIVE_WORK) + "/cache";
        Shell("mkdir -p '" + root + "/" + name + "' && find '" + root + "' -mindepth 1 -maxdepth 1 ! -name " +
              name + " -exec rm -rf {} +");
        return root + "/" + name;
    }();
    return cache;
}

// make_hives.py <what> <out> [args]; each fixture is generated once and
// copied from then on.  A fixture is made under a name of this process and
// renamed into place, so programs running side by side never see half of one.
inline void MakeHive(const std::string& what, const std::string& out, const std::string& args = "") {
    std::string key = what + args;
    for (char& c : key)
        if (!isalnum(static_cast<unsigned char>(c))) c = '_';
    const std::string cached = HiveCache() + "/" + key;
    if (Shell("test -e '" + cached + "'") != 0) {
        const std::string made = cached + ".tmp" + std::to_string(getpid());
        ASSERT_EQ(Shell(Python() + " '" + HiveScripts() + "/make_hives.py' " + what + " '" + made + "' " + args), 0)
            << what;
        // Another program may have put the same fixture in place meanwhile.
        ASSERT_EQ(Shell("mv -T '" + made + "' '" + cached + "' 2>/dev/null || { test -e '" + cached +
                        "' && rm -rf '" + made + "'; }"),
                  0);
    }
    if (what == "damaged")
        ASSERT_EQ(Shell("mkdir -p '" + out + "' && cp '" + cached + "'/* '" + out + "/'"), 0);
    else
        ASSERT_EQ(Shell("cp '" + cached + "' '" + out + "'"), 0);
}

// The hive as hivexregedit --export reads it, as sorted lines.
inline std::vector<std::string> OracleLines(const std::string& hive) {
    int status = 0;
    std::string text = Capture(Python() + " '" + HiveScripts() + "/hive_oracle.py' export '" + hive + "'", &status);
    EXPECT_EQ(status, 0) << "hivexregedit cannot read " << hive;
    return Lines(text);
}

inline std::string Hex(const uint8_t* data, size_t size) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (size_t i = 0; i < size; ++i) {
        text.push_back(digits[data[i] >> 4]);
        text.push_back(digits[data[i] & 15]);
    }
    return text;
}

// The hive as this code reads it, in the oracle's line form; the walk stops
// at `depth_limit` levels.
inline void DumpKey(Common::file_reg& key, const std::string& path, std::vector<std::string>& out,
                    int depth_limit) {
    out.push_back("K " + path);
    const uint32_t values = key.value_count();
    for (uint32_t i = 0; i < values; ++i) {
        uint32_t size = 0, type = 0;
        std::unique_ptr<std::vector<uint8_t>> data = key.value_data(i, size, type);
        const std::string name = Common::Utf16ToUtf8(key.value_name(i));
        out.push_back("V " + path + "\t" + name + "\t" + std::to_string(type) + "\t" +
                      (data ? Hex(data->data(), size) : std::string("<unreadable>")));
    }
    if (depth_limit == 0) return;
    const uint32_t subkeys = key.subkey_count();
    for (uint32_t i = 0; i < subkeys; ++i) {
        std::shared_ptr<Common::file_reg> child = key.subkey_at(i);
        if (!child) {
            out.push_back("K " + path + "\\<missing>");
            continue;
        }
        const std::string name = Common::Utf16ToUtf8(child->key_name());
        DumpKey(*child, path.empty() ? name : path + "\\" + name, out, depth_limit - 1);
    }
}

inline std::vector<std::string> DumpLines(Common::rio_reg& root, int depth_limit = 64) {
    std::vector<std::string> out;
    DumpKey(dynamic_cast<Common::file_reg&>(root), "", out, depth_limit);
    std::sort(out.begin(), out.end());
    return out;
}

inline std::shared_ptr<Common::file_reg> OpenRoot(const std::string& dir, const std::string& name,
                                                  bool read_only, Common::Error* error = nullptr,
                                                  change_counter* counter = nullptr) {
    host_dir folder(dir, counter);
    Common::Error why;
    std::shared_ptr<Common::rio_reg> root =
        Common::open_hive_root(&folder, Common::Utf8ToUtf16(name), read_only, why);
    if (error) *error = why;
    return std::dynamic_pointer_cast<Common::file_reg>(root);
}

inline std::vector<uint8_t> ReadFile(const std::string& path) { return Testing::ReadFileBytes(path); }

}  // namespace Testing
