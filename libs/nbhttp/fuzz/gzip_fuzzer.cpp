// Feeds fuzzed gzip bodies to both decoders: the one-step memory decoder and the stepwise file decoder,
// the latter with blocks cut where the first byte says. Where both succeed they must agree.
#include "body_sink.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string path =
        (access("/dev/shm", W_OK) == 0 ? "/dev/shm/nbhttp-gzip-fuzz-" : "/tmp/nbhttp-gzip-fuzz-") +
        std::to_string(::getpid());
    if (size == 0) return 0;
    const size_t block = 1 + data[0] * 37u; // 1 to 9436 bytes per block
    std::vector<char> body(reinterpret_cast<const char*>(data + 1),
                           reinterpret_cast<const char*>(data + size));

    std::vector<char> inMemory;
    const bool memoryOk = nbhttp::gunzipWhole(body, inMemory);

    int code = 0;
    auto sink = nbhttp::makeFileSink(path, true, code);
    if (!sink) std::abort();
    for (size_t at = 0; at < body.size(); at += block)
        sink->write(body.data() + at, std::min(block, body.size() - at));
    std::vector<char> unused;
    const bool fileOk = sink->finish(unused, code);
    sink.reset();
    if (!fileOk && code != 5) std::abort(); // a decoding failure is the only one possible here

    // A trailer size of 0 gives an empty body in memory without decoding anything, so only bodies
    // that were really decoded on both sides are compared.
    const bool zeroTrailer = body.size() >= 4 && body[body.size() - 1] == 0 && body[body.size() - 2] == 0 &&
                             body[body.size() - 3] == 0 && body[body.size() - 4] == 0;
    // A body the memory decoder takes whole is a complete stream, so the file decoder must take it too,
    // wherever the blocks happen to be cut.
    if (memoryOk && !zeroTrailer && !fileOk) std::abort();
    if (memoryOk && fileOk && !zeroTrailer) {
        std::ifstream in(path, std::ios::binary);
        std::vector<char> inFile((std::istreambuf_iterator<char>(in)), {});
        if (inFile != inMemory) std::abort();
    }
    ::unlink(path.c_str());
    return 0;
}
