// A file compiled into the program as a byte array (see embed_file.cmake).
#pragma once

#include <cstddef>
#include <string_view>

namespace Yomiraku {

struct EmbeddedFile {
    const unsigned char* data;
    std::size_t size;

    std::string_view bytes() const { return {reinterpret_cast<const char*>(data), size}; }
};

} // namespace Yomiraku
