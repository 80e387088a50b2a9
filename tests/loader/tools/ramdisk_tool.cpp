// Native test tool over the ramdisk writers.
//   ramdisk_tool append IN.gz OUT.gz LEVEL [PATH=FILE ...]
//       AppendTimeZoneToRamdisk with the listed files.
//   ramdisk_tool continue IN.gz OUT.gz LEVEL [FILE]
//       the gzip appender alone: the old member continued with FILE's bytes.
// Prints the error code and exits 1 on failure.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "loader/gzip_appender.h"
#include "loader/ramdisk_time_zone.h"

namespace {

// Wraps C stdio files in the loader's file interfaces and runs one of two ramdisk operations on
// them, chosen by the first argument. Each wrapper owns its FILE and closes it on destruction; I/O
// failures are recorded in the file object instead of being returned. Both commands share the
// opened input, output and level, then report through the exit status: 0 for success, 1 for an
// error code printed by Fail, 2 for bad arguments or a file that cannot be opened.
class StdInput : public si_file {
public:
    explicit StdInput(std::FILE* f) : file_(f) {}
    ~StdInput() override { std::fclose(file_); }
    void read(void* buffer, uint32_t length, uint32_t* done) override {
        *done = uint32_t(std::fread(buffer, 1, length, file_));
        // A short count alone is an ordinary end of file, so only the stream's error flag becomes
        // an error.
        if (std::ferror(file_)) record(Common::kErrorReadFailed);
    }
    uint64_t rewind() override {
        std::rewind(file_);
        return 0;
    }
    uint64_t size() override {
        // Measured by seeking to the end; the old position is put back so that a read in progress
        // continues where it was.
        long here = std::ftell(file_);
        std::fseek(file_, 0, SEEK_END);
        long end = std::ftell(file_);
        std::fseek(file_, here, SEEK_SET);
        return uint64_t(end);
    }

private:
    std::FILE* file_;
};

class StdOutput : public o_file {
public:
    explicit StdOutput(std::FILE* f) : file_(f) {}
    ~StdOutput() override { std::fclose(file_); }
    void write(const void* buffer, uint32_t length, uint32_t* done) override {
        *done = uint32_t(std::fwrite(buffer, 1, length, file_));
        // Unlike a read, any short write is a failure.
        if (*done != length) record(Common::kErrorWriteFailed);
    }
    void flush() override {
        if (std::fflush(file_) != 0) record(Common::kErrorWriteFailed);
    }

private:
    std::FILE* file_;
};

std::unique_ptr<StdInput> OpenInput(const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) {
        std::fprintf(stderr, "cannot open %s\n", path.c_str());
        std::exit(2);
    }
    return std::make_unique<StdInput>(f);
}

// Mode "wb" empties an existing file at once, so OUT must not name the same file as IN.
std::unique_ptr<StdOutput> OpenOutput(const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) {
        std::fprintf(stderr, "cannot create %s\n", path.c_str());
        std::exit(2);
    }
    return std::make_unique<StdOutput>(f);
}

int Fail(uint32_t code) {
    std::printf("error 0x%X\n", code);
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: %s append|continue IN OUT LEVEL [...]\n", argv[0]);
        return 2;
    }
    const std::string command = argv[1];
    auto input = OpenInput(argv[2]);
    auto output = OpenOutput(argv[3]);
    const int level = std::atoi(argv[4]);
    if (command == "append") {
        // Owns the inputs while items holds bare pointers to them, so it must outlive the append
        // call. Growth of the vector moves the unique_ptrs, not the objects they point to.
        std::vector<std::unique_ptr<StdInput>> files;
        std::vector<LinuxEx::RamdiskItem> items;
        for (int i = 5; i < argc; ++i) {
            std::string item = argv[i];
            // Splits at the first equals sign: "etc/a=b=c" gives the path "etc/a" and the file
            // "b=c".
            size_t equals = item.find('=');
            if (equals == std::string::npos) return 2;
            files.push_back(OpenInput(item.substr(equals + 1)));
            items.push_back({files.back().get(), item.substr(0, equals)});
        }
        Common::Error error = LinuxEx::AppendTimeZoneToRamdisk(output.get(), input.get(), items, level);
        if (error.Code() != 0) return Fail(error.Code());
        std::printf("TZ %s\nzone %s\n", LinuxEx::BuildPosixTimeZone(), LinuxEx::DefaultTimeZoneId().c_str());
        return 0;
    }
    if (command == "continue") {
        try {
            auto appender = LinuxEx::CreateGzipAppender(input.get(), output.get(), level);
            if (argc > 5) {
                auto data = OpenInput(argv[5]);
                std::vector<char> chunk(10000);
                for (;;) {
                    uint32_t got = 0;
                    data->read(chunk.data(), uint32_t(chunk.size()), &got);
                    // A 25000-byte file arrives as 10000, 10000 and 5000 bytes, then 0 ends the
                    // loop.
                    if (got == 0) break;
                    uint32_t done = 0;
                    appender->write(chunk.data(), got, &done);
                }
            }
            // Closed before the check, so that an error recorded while finishing is reported too.
            appender->close();
            if (appender->failed()) return Fail(appender->last_error().Code());
            std::printf("old %llu\n", static_cast<unsigned long long>(appender->old_length()));
            return 0;
        } catch (const Common::Error& error) {
            return Fail(error.Code());
        }
    }
    return 2;
}
