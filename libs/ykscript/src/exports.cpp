// The library's exports: loading, releasing and the package cipher.
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "aracrypt.h"
#include "host.h"
#include "script_impl.h"
#include "yomiraku/script.h"

namespace {

// Empty text yields null without creating a script object.
Yomiraku::Script* loadText(std::string_view text, Yomiraku::MemObject* error) {
    if (text.empty()) return nullptr;
    ykscript::YkScriptImpl* script = ykscript::YkScriptImpl::create();
    if (script == nullptr) return nullptr;
    std::string errorText;
    if (!script->loadAndRun(text, &errorText)) {
        if (error != nullptr) {
            // Alloc is called even when the error text is empty, so the caller always gets a sized
            // buffer.
            void* target = error->Alloc(errorText.size());
            if (target != nullptr && !errorText.empty())
                std::memcpy(target, errorText.data(), errorText.size());
        }
        // On failure the half-set-up script is destroyed here and the caller receives null.
        delete script;
        return nullptr;
    }
    return script;
}

} // namespace

extern "C" {

YK_SCRIPT_API Yomiraku::Script* YkLoadScript(const void* data, size_t size) {
    if (data == nullptr || size == 0) return nullptr;
    try {
        // The package is deciphered in a private copy, leaving the caller's buffer unchanged.
        // Errors from this loader are not reported.
        std::string text(static_cast<const char*>(data), size);
        ykscript::cipherPackage(reinterpret_cast<unsigned char*>(text.data()), text.size());
        return loadText(text, nullptr);
    } catch (...) {
        return nullptr;
    }
}

YK_SCRIPT_API Yomiraku::Script* YkDevLoadScript(Yomiraku::ScriptReader* reader, Yomiraku::MemObject* error) {
    if (reader == nullptr) return nullptr;
    try {
        // Development scripts are read as plain text, with no deciphering.
        std::string text(reader->GetSize(), '\0');
        if (text.empty() || !reader->Read(text.data())) return nullptr;
        return loadText(text, error);
    } catch (...) {
        return nullptr;
    }
}

YK_SCRIPT_API bool YkReleaseScript(Yomiraku::Script** script) {
    if (script == nullptr || *script == nullptr) return false;
    delete static_cast<ykscript::YkScriptImpl*>(*script);
    *script = nullptr;
    return true;
}

YK_SCRIPT_API void YkCipherPackage(void* data, size_t size) {
    // The cipher is its own inverse, so this one call both enciphers and deciphers.
    ykscript::cipherPackage(static_cast<unsigned char*>(data), size);
}
}
