// Whole files (or what is left of a stream) as bytes or characters, read a
// block at a time: a stream iterator costs the unoptimized, sanitized build
// some hundred nanoseconds a byte, seconds for each disk image a test loads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <istream>
#include <string>
#include <vector>

namespace Testing {

// Reads `in` to its end; an unreadable stream gives an empty container.
template <typename Container>
Container ReadRest(std::istream& in) {
    Container out;
    const std::streampos here = in.tellg();
    if (here != std::streampos(-1) && in.seekg(0, std::ios::end)) {
        const std::streampos end = in.tellg();
        if (end > here) out.reserve(size_t(end - here));
        in.seekg(here);
    }
    in.clear();
    constexpr size_t kBlock = size_t(1) << 20;
    for (;;) {
        const size_t used = out.size();
        out.resize(used + kBlock);
        in.read(reinterpret_cast<char*>(&out[0]) + used, std::streamsize(kBlock));
        out.resize(used + size_t(in.gcount()));
        if (!in) return out;
    }
}

template <typename Container = std::vector<uint8_t>>
Container ReadFileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return ReadRest<Container>(in);
}

}  // namespace Testing
