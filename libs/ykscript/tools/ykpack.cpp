// ykpack: enciphers a Lua site script into a package, or deciphers a package back to its source.
//   ykpack encode IN OUT     ykpack decode IN OUT
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "aracrypt.h"

namespace {

int usage() {
    std::fprintf(stderr, "usage: ykpack encode IN OUT\n       ykpack decode IN OUT\n");
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 4) return usage();
    std::string mode = argv[1];
    if (mode != "encode" && mode != "decode") return usage();

    std::ifstream in(argv[2], std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "ykpack: cannot read %s\n", argv[2]);
        return 1;
    }
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) {
        std::fprintf(stderr, "ykpack: cannot read %s\n", argv[2]);
        return 1;
    }
    if (data.empty()) {
        std::fprintf(stderr, "ykpack: %s is empty; an empty package never loads\n", argv[2]);
        return 1;
    }
    // The cipher leaves a byte alone where the result would be 0, so a NUL byte would not survive the
    // round trip; script sources never need one.
    if (mode == "encode" && data.find('\0') != std::string::npos) {
        std::fprintf(stderr, "ykpack: %s holds a NUL byte, which a package cannot carry\n", argv[2]);
        return 1;
    }
    ykscript::cipherPackage(reinterpret_cast<unsigned char*>(data.data()), data.size());

    std::ofstream out(argv[3], std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    out.close();
    if (!out) {
        std::fprintf(stderr, "ykpack: cannot write %s\n", argv[3]);
        return 1;
    }
    return 0;
}
