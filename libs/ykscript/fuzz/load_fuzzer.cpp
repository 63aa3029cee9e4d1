// Fuzzes YkLoadScript with package bytes. The first byte picks the form: even, the rest is taken as a
// package as it is (exercising the cipher and the loader on junk); odd, the rest is Lua text that is
// enciphered first, so the fuzzer can explore scripts and the ykapi2 calls they make.
#include <cstddef>
#include <cstdint>
#include <string>

#include "aracrypt.h"
#include "yomiraku/script.h"
#include "yomiraku/script_host.h"

namespace {

class Sink final : public Yomiraku::MemObject {
public:
    void* Alloc(size_t size) override {
        value.assign(size, '\0');
        return value.data();
    }
    std::string value;
};

class Observer final : public Yomiraku::NotifyCallback {
public:
    void OnCount(int) override {}
    void OnUrl(const char*) override {}
};

// Fuzzed scripts must not touch the machine: no files, processes, exits or native modules.
constexpr const char* kSandbox =
    "os.exit=nil os.execute=nil os.remove=nil os.rename=nil os.tmpname=nil io=nil package.loadlib=nil "
    "require=nil dofile=nil loadfile=nil package=nil debug=nil ";

void setUpOnce() {
    static bool done = [] {
        YkScriptLimits limits{200, size_t{64} << 20, size_t{32} << 20, 50};
        YkSetScriptLimits(&limits);
        static YkHostServices services{};
        services.debugLine = [](void*, const char*) {};
        services.messageBox = [](void*, int64_t, const char*, const char*, bool) { return true; };
        services.openAddress = [](void*, const char*) {};
        YkSetHostServices(&services);
        return true;
    }();
    (void)done;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    setUpOnce();
    if (size < 1) return 0;
    std::string package;
    if (data[0] & 1) {
        std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
        // HttpGet may only reach the local machine, where nothing answers.
        if (text.find("Http") != std::string::npos && text.find("127.0.0.1") == std::string::npos) return 0;
        package = kSandbox + text;
        ykscript::cipherPackage(reinterpret_cast<unsigned char*>(package.data()), package.size());
    } else {
        package.assign(reinterpret_cast<const char*>(data + 1), size - 1);
        std::string text = package;
        ykscript::cipherPackage(reinterpret_cast<unsigned char*>(text.data()), text.size());
        for (const char* risky : {"os", "io", "package", "require", "debug", "load", "dofile", "Http"})
            if (text.find(risky) != std::string::npos) return 0;
    }
    Yomiraku::Script* script = YkLoadScript(package.data(), package.size());
    if (script == nullptr) return 0;
    Sink out;
    Observer observer;
    const char page[] = "<h1>t</h1><li><a href=\"http://127.0.0.1:9/v/1/\">1</a></li>";
    script->CheckVersion(&out);
    script->GetExample(&out);
    script->ParseInfo(&out, "http://127.0.0.1:9/b/", page, 0);
    script->ParseVolumes(&out, "http://127.0.0.1:9/b/", page, 0);
    script->ParseImages(&out, "http://127.0.0.1:9/v/1/", &observer);
    script->EnableHook("Yomiraku_BeforeDownload");
    script->CallHook("Yomiraku_BeforeDownload", "http://127.0.0.1:9/b/", page, 0);
    script->GetErrorText(&out);
    YkReleaseScript(&script);
    return 0;
}
