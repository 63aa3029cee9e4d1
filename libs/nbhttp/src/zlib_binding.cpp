// Lazy binding of zlib by name. The handle stays loaded for the life of the process once found.
#include "zlib_binding.h"

#include <atomic>
#include <dlfcn.h>

namespace nbhttp {
namespace {

std::atomic<bool> g_disabled{false};

const ZlibApi* probe() {
    static ZlibApi api;
    void* handle = dlopen("libz.so.1", RTLD_NOW | RTLD_LOCAL);
    if (!handle) return nullptr;
    api.inflateInit2_ = reinterpret_cast<decltype(api.inflateInit2_)>(dlsym(handle, "inflateInit2_"));
    api.inflate = reinterpret_cast<decltype(api.inflate)>(dlsym(handle, "inflate"));
    api.inflateEnd = reinterpret_cast<decltype(api.inflateEnd)>(dlsym(handle, "inflateEnd"));
    if (!api.inflateInit2_ || !api.inflate || !api.inflateEnd) {
        dlclose(handle);
        return nullptr;
    }
    return &api;
}

} // namespace

const ZlibApi* zlib() {
    // A function-local static makes the first probe happen once even when several workers start together.
    static const ZlibApi* const loaded = probe();
    return g_disabled.load() ? nullptr : loaded;
}

void setZlibDisabledForTesting(bool disabled) {
    g_disabled.store(disabled);
}

} // namespace nbhttp
