// Where a response body goes while it arrives: memory or an output file, gzip decoded or not.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace nbhttp {

class BodySink {
public:
    virtual ~BodySink() = default;
    // Takes one block of body bytes; false when the block could not be kept (memory ran out).
    virtual bool write(const char* data, size_t size) = 0;
    // Ends the body. In memory, the decoded body moves into `body`. False with an HttpError code in `code`.
    virtual bool finish(std::vector<char>& body, int& code) = 0;
};

// A body accumulated in memory and, when gzipped, decoded in one step at the end. `expectedSize` (the
// announced length, or -1) only reserves room.
std::unique_ptr<BodySink> makeMemorySink(bool gzip, long long expectedSize);

// A body written to `path` (created or truncated now), decoded on the fly when gzipped. Null with
// code 2 when the file cannot be created, or code 5 when the decoder cannot be set up.
std::unique_ptr<BodySink> makeFileSink(const std::string& path, bool gzip, int& code);

// Decodes a complete gzip body whose trailer gives its decoded size. False when the body is shorter
// than a trailer, claims more than deflate can produce, or does not decode to exactly that size.
bool gunzipWhole(const std::vector<char>& data, std::vector<char>& out);

// Asks for large pages behind the whole 2 MiB pages inside [data, data + size) before they are first
// written; a hint only, that changes no contents.
void adviseLargePages(void* data, size_t size);

} // namespace nbhttp
