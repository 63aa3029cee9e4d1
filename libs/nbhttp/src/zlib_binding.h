// zlib bound at run time: the library works without it, and then neither offers nor decodes gzip.
#pragma once

#include <zlib.h>

namespace nbhttp {

// The inflate entry points of the loaded zlib. Only these pointers are ever called; nothing links zlib.
struct ZlibApi {
    int (*inflateInit2_)(z_streamp stream, int windowBits, const char* version, int streamSize);
    int (*inflate)(z_streamp stream, int flush);
    int (*inflateEnd)(z_streamp stream);

    // Window bits 15 plus 32: a gzip or a zlib header is detected automatically.
    bool initInflate(z_stream& stream) const {
        return inflateInit2_(&stream, 15 + 32, ZLIB_VERSION, static_cast<int>(sizeof(z_stream))) == Z_OK;
    }
};

// The process-wide zlib, loaded once on first use; null when it cannot be loaded.
const ZlibApi* zlib();

// Lets tests run the library as if zlib were missing.
void setZlibDisabledForTesting(bool disabled);

} // namespace nbhttp
