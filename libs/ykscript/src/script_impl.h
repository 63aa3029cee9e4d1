// YkScriptImpl: one site script in a Lua state of its own, behind Yomiraku::Script. It is also the
// HTTP observer of its own client, so a script's HttpGet waits on this object's response context.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "jsengine.h"
#include "nimbrel/http.h"
#include "yomiraku/script.h"
#include "yomiraku/script_host.h"

struct lua_State;
struct lua_Debug;

namespace ykscript {

class YkScriptImpl final : public Yomiraku::Script, public Nimbrel::HttpObserver {
public:
    // A fresh object with its Lua state, host table, ykapi2 module and HTTP client; null on failure.
    static YkScriptImpl* create();
    ~YkScriptImpl();

    // Loads text as one Lua chunk and runs it; false with the error text in *error on failure.
    bool loadAndRun(std::string_view text, std::string* error);

    bool CheckVersion(Yomiraku::MemObject* out) override;
    int SetInteger(const char* name, int32_t value) override;
    int SetString(const char* name, const char* text) override;
    int ParseInfo(Yomiraku::MemObject* out, const char* url, const char* text, size_t length) override;
    int ParseVolumes(Yomiraku::MemObject* out, const char* url, const char* text, size_t length) override;
    bool LacksParseImages() override;
    int ParseImages(Yomiraku::MemObject* out, const char* url, Yomiraku::NotifyCallback* observer) override;
    bool GetErrorText(Yomiraku::MemObject* out) override;
    bool GetExample(Yomiraku::MemObject* out) override;
    bool EnableHook(const char* name) override;
    int CallHook(const char* name, const char* url, const char* text, size_t length) override;

    void OnRequestError(Nimbrel::Http::Request* request, int code) override;
    void OnResponseError(Nimbrel::Http::Response* response, int code) override;
    bool OnResponse(Nimbrel::Http::Response* response) override;
    void OnComplete(Nimbrel::Http::Response* response, const char* file) override;

    // --- used by the ykapi2 functions, on the thread that holds the lock ---

    // The object whose Lua state L (or a coroutine of it) is.
    static YkScriptImpl* fromState(lua_State* L);
    // Pushes the host table (kept in the registry, so scripts cannot swap it).
    void pushHostTable(lua_State* L);
    // Whether name is a host-table name, and whether scripts may write it.
    bool isHostName(std::string_view name) const;
    bool isScriptWritable(std::string_view name) const;
    // The observer of the image listing running now, or null.
    Yomiraku::NotifyCallback* observer() const { return m_observer; }
    const YkScriptLimits& limits() const { return m_limits; }
    const Deadline* deadline() const { return &m_deadline; }
    // A GET through the object's own client; the body for status 200, nothing otherwise.
    std::optional<std::string> httpGet(const std::string& url, const std::string* referer);
    // Call around anything that blocks for outside reasons; that time does not count as running time.
    void pauseBudget(int64_t millis);
    // Work strings owned by the object: a Lua error that unwinds an API function cannot leak them.
    std::string scratch;

private:
    YkScriptImpl() = default;
    bool setUp();
    struct EntryCall;
    static int entryTrampoline(lua_State* L);
    static void* luaAlloc(void* ud, void* block, size_t oldSize, size_t newSize);
    static void countHook(lua_State* L, lua_Debug* ar);
    // Runs call in protected mode under the running-time budget; false (last error set) on a Lua error.
    bool runEntry(EntryCall& call);
    bool protectedCall(int nargs, int nresults);
    void setLastError(std::string text) { m_lastError = std::move(text); }
    std::optional<std::string> readStringGlobal(const char* name, bool* ok);
    int setHostValue(const char* name, bool isString, int32_t integer, const char* text);
    int deliverResult(int code, const std::string& json, Yomiraku::MemObject* out);
    int callTextEntry(const char* function, Yomiraku::MemObject* out, const char* url, const char* text,
                      size_t length, bool volumes);

    std::recursive_mutex m_lock;
    lua_State* m_state = nullptr;
    int m_hostTableRef = 0;
    YkScriptLimits m_limits{};
    size_t m_luaMemory = 0;
    Deadline m_deadline{0};
    std::map<std::string, bool, std::less<>> m_hostNames;
    std::vector<std::string> m_enabledHooks;
    std::string m_lastError;
    Yomiraku::NotifyCallback* m_observer = nullptr;
    Nimbrel::Http* m_http = nullptr;

    // The response context of the one HttpGet that may run at a time (the lock serializes them).
    // Callbacks of an abandoned request carry an older tag and are ignored.
    struct HttpContext final : Nimbrel::Buffer {
        char* Allocate(unsigned size) override;
        std::vector<char> body;
    };
    std::mutex m_httpMutex;
    std::condition_variable m_httpDone;
    int m_httpTag = 0;
    bool m_httpFinished = false;
    bool m_httpFailed = false;
    bool m_httpResponded = false;
    bool m_httpAbandoned = false;
    int m_httpStatus = 0;
    HttpContext m_httpContext;
};

// Opens the ykapi2 module (luaL_requiref opener): registers the "ykapi2.js" metatable, returns the module.
int openYkapi2(lua_State* L);

} // namespace ykscript
