// The script object: Lua state, host table, entry calls, running-time and memory bounds, and the
// HTTP observer side of HttpGet.
#include "script_impl.h"

extern "C" {
#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>
}

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <new>

#include "host.h"
#include "ykcommon/json.h"
#include "ykcommon/luabridge.h"

namespace ykscript {

namespace {

constexpr const char* kUserAgent = "Mozilla/5.0 (compatible; MSIE 9.0; Windows NT 6.1; WOW64; Trident/5.0)";
constexpr const char* kHostVersion = "1.1.1.17";
// How often (in VM instructions) the running-time budget is checked.
constexpr int kHookInstructions = 1000;

// Text of an error value without calling into Lua, so it is safe outside protected mode.
std::string errorText(lua_State* L, int index) {
    switch (lua_type(L, index)) {
    case LUA_TSTRING: {
        size_t length = 0;
        const char* text = lua_tolstring(L, index, &length);
        return std::string(text, length);
    }
    case LUA_TNUMBER: {
        char number[64];
        std::snprintf(number, sizeof number, "%.14g", lua_tonumber(L, index));
        return number;
    }
    default:
        return std::string("(error object is a ") + luaL_typename(L, index) + " value)";
    }
}

void appendChunk(const char* chunk, void* context) {
    static_cast<std::string*>(context)->append(chunk);
}

bool copyOut(Yomiraku::MemObject* out, std::string_view text) {
    if (out == nullptr) return false;
    void* target = out->Alloc(text.size());
    if (target == nullptr) return text.empty();
    if (!text.empty()) std::memcpy(target, text.data(), text.size());
    return true;
}

// Splits a version into exactly four decimal components.
bool parseVersion(const std::string& text, uint64_t (&parts)[4]) {
    size_t start = 0;
    for (int i = 0; i < 4; ++i) {
        size_t end = text.find('.', start);
        if ((end == std::string::npos) != (i == 3)) return false;
        std::string part = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (part.empty() || part.size() > 9 || part.find_first_not_of("0123456789") != std::string::npos)
            return false;
        parts[i] = std::strtoull(part.c_str(), nullptr, 10);
        start = end + 1;
    }
    return true;
}

// Holds the running-time budget for one call into Lua; restores the outer budget of a nested call.
class BudgetScope {
public:
    BudgetScope(Deadline& deadline, uint32_t runMillis) : m_deadline(deadline), m_outer(deadline.load()) {
        if (runMillis != 0 && m_outer == 0) m_deadline = steadyMillis() + runMillis;
    }
    ~BudgetScope() {
        if (m_outer == 0) m_deadline = 0;
    }

private:
    Deadline& m_deadline;
    int64_t m_outer;
};

} // namespace

// What one protected call into the script does; filled in by the caller, answered by the trampoline.
struct YkScriptImpl::EntryCall {
    enum Kind { Chunk, Function, TestFunction, ReadString } kind = Function;
    const char* name = nullptr; // global name (Function, TestFunction, ReadString)
    int nargs = 0;
    const char* args[2] = {nullptr, nullptr};
    size_t lengths[2] = {0, 0};
    bool convertResult = false; // make a JSON value of the result
    // Chunk
    std::string_view chunk;
    // answers
    bool missing = false;
    bool resultTrue = false;
    bool isString = false;
    JsonValue* result = nullptr;
    std::string* text = nullptr; // ReadString target
};

YkScriptImpl* YkScriptImpl::create() {
    auto* impl = new (std::nothrow) YkScriptImpl();
    if (impl == nullptr) return nullptr;
    if (!impl->setUp()) {
        delete impl;
        return nullptr;
    }
    return impl;
}

void* YkScriptImpl::luaAlloc(void* ud, void* block, size_t oldSize, size_t newSize) {
    auto* impl = static_cast<YkScriptImpl*>(ud);
    size_t old = block != nullptr ? oldSize : 0;
    if (newSize == 0) {
        std::free(block);
        impl->m_luaMemory -= old;
        return nullptr;
    }
    size_t limit = impl->m_limits.luaMemoryBytes;
    if (newSize > old && limit != 0 && impl->m_luaMemory - old + newSize > limit) return nullptr;
    void* grown = std::realloc(block, newSize);
    if (grown == nullptr) return nullptr;
    impl->m_luaMemory = impl->m_luaMemory - old + newSize;
    return grown;
}

void YkScriptImpl::countHook(lua_State* L, lua_Debug*) {
    YkScriptImpl* impl = fromState(L);
    int64_t deadline = impl->m_deadline.load(std::memory_order_relaxed);
    if (deadline != 0 && steadyMillis() >= deadline) {
        // From now on every instruction of this thread fails, so a pcall that catches the error cannot
        // carry on looping: its very next instruction raises it again.
        if (lua_gethookcount(L) != 1) lua_sethook(L, countHook, LUA_MASKCOUNT, 1);
        luaL_error(L, "Script stopped: it ran longer than %d ms.",
                   static_cast<int>(impl->m_limits.runMillis));
    }
    if (lua_gethookcount(L) != kHookInstructions) lua_sethook(L, countHook, LUA_MASKCOUNT, kHookInstructions);
}

YkScriptImpl* YkScriptImpl::fromState(lua_State* L) {
    // The allocator's context cannot be reached or changed from Lua, unlike any global or registry entry.
    void* ud = nullptr;
    lua_getallocf(L, &ud);
    return static_cast<YkScriptImpl*>(ud);
}

namespace {

// Lua does not verify precompiled chunks, and a crafted one can corrupt the host; scripts may load
// only source text.
constexpr const char* kTextOnlyLoaders = R"lua(
local load, loadfile = load, loadfile
_G.load = function(chunk, source, mode, ...) return load(chunk, source, "t", ...) end
_G.loadfile = function(name, mode, ...) return loadfile(name, "t", ...) end
_G.dofile = function(name) local f = assert(loadfile(name, "t")) return f() end
if _G.loadstring then _G.loadstring = _G.load end
)lua";

// The running-time bound lives in the count hook; a script that could clear or replace it (on its own
// thread or a coroutine) could run for ever.
constexpr const char* kFixedHooks = R"lua(
if debug then
  debug.sethook = function() error("debug.sethook is not available to site scripts", 2) end
end
)lua";

// Host and library userdata are told apart only by their metatables; giving one the other's metatable
// would make C code read it as the wrong structure.
constexpr const char* kFixedUserdata = R"lua(
if debug then
  local setmetatable, type = debug.setmetatable, type
  debug.setmetatable = function(value, metatable)
    if type(value) == "userdata" then error("a userdata's metatable cannot be changed", 2) end
    return setmetatable(value, metatable)
  end
end
)lua";

// Builds the state's contents; runs in protected mode so that a memory error cannot escape.
int setUpState(lua_State* L) {
    auto* impl = static_cast<YkScriptImpl*>(lua_touserdata(L, 1));
    luaL_openlibs(L);
    for (const char* chunk : {kTextOnlyLoaders, kFixedHooks, kFixedUserdata}) {
        if (luaL_loadstring(L, chunk) != LUA_OK) return lua_error(L);
        lua_call(L, 0, 0);
    }
    lua_newtable(L);
    lua_pushinteger(L, static_cast<lua_Integer>(reinterpret_cast<intptr_t>(impl)));
    lua_setfield(L, -2, "Object");
    lua_pushvalue(L, -1);
    lua_setglobal(L, hostTableName().c_str());
    lua_pushinteger(L, luaL_ref(L, LUA_REGISTRYINDEX));
    luaL_requiref(L, "ykapi2", openYkapi2, 1);
    lua_pop(L, 1);
    return 1; // the host table's reference
}

} // namespace

bool YkScriptImpl::setUp() {
    m_limits = scriptLimits();
    m_state = lua_newstate(luaAlloc, this);
    if (m_state == nullptr) return false;
    lua_atpanic(m_state, [](lua_State* L) -> int {
        debugLog("Lua panic: " + errorText(L, -1));
        std::abort();
    });
    lua_pushcfunction(m_state, setUpState);
    lua_pushlightuserdata(m_state, this);
    if (lua_pcall(m_state, 1, 1, 0) != LUA_OK) {
        debugLog("Cannot set up a script state: " + errorText(m_state, -1));
        return false;
    }
    m_hostTableRef = static_cast<int>(lua_tointeger(m_state, -1));
    lua_pop(m_state, 1);
    m_hostNames = {{"CodePage", true},  {"LangID", false}, {"NetType", false}, {"Object", false},
                   {"Observer", false}, {"Title", true},   {"Window", false}};
    if (m_limits.runMillis != 0) lua_sethook(m_state, countHook, LUA_MASKCOUNT, kHookInstructions);
    m_http = NbHttpCreate(kUserAgent);
    return m_http != nullptr;
}

YkScriptImpl::~YkScriptImpl() {
    // The state goes first: collecting it releases the JavaScript engines that scripts still hold.
    // Their page scripts' finalizers run then, so closing gets the same bound as a call.
    if (m_state != nullptr) {
        BudgetScope budget(m_deadline, m_limits.runMillis);
        lua_close(m_state);
    }
    if (m_http != nullptr) NbHttpDestroy(&m_http);
}

void YkScriptImpl::pushHostTable(lua_State* L) {
    lua_rawgeti(L, LUA_REGISTRYINDEX, m_hostTableRef);
}

bool YkScriptImpl::isHostName(std::string_view name) const {
    return m_hostNames.find(name) != m_hostNames.end();
}

bool YkScriptImpl::isScriptWritable(std::string_view name) const {
    auto it = m_hostNames.find(name);
    return it != m_hostNames.end() && it->second;
}

void YkScriptImpl::pauseBudget(int64_t millis) {
    int64_t deadline = m_deadline.load();
    if (deadline != 0 && millis > 0) m_deadline = deadline + millis;
}

int YkScriptImpl::entryTrampoline(lua_State* L) {
    auto* call = static_cast<EntryCall*>(lua_touserdata(L, 1));
    if (call->kind == EntryCall::Chunk) {
        // Text only: precompiled chunks are not checked by Lua and could corrupt the host.
        if (luaL_loadbufferx(L, call->chunk.data(), call->chunk.size(), nullptr, "t") != LUA_OK)
            return lua_error(L);
        lua_call(L, 0, 0);
        return 0;
    }
    lua_getglobal(L, call->name);
    if (call->kind == EntryCall::ReadString) {
        call->isString = lua_type(L, -1) == LUA_TSTRING;
        if (call->isString) {
            size_t length = 0;
            const char* text = lua_tolstring(L, -1, &length);
            call->text->assign(text, length);
        }
        return 0;
    }
    if (!lua_isfunction(L, -1)) {
        call->missing = true;
        return 0;
    }
    if (call->kind == EntryCall::TestFunction) return 0;
    for (int i = 0; i < call->nargs; ++i)
        lua_pushlstring(L, call->args[i], call->lengths[i]);
    lua_call(L, call->nargs, 1);
    call->resultTrue = lua_type(L, -1) == LUA_TBOOLEAN && lua_toboolean(L, -1);
    if (call->convertResult) call->result = luaH_tovalue(L, -1);
    return 0;
}

bool YkScriptImpl::runEntry(EntryCall& call) {
    BudgetScope budget(m_deadline, m_limits.runMillis);
    lua_State* L = m_state;
    lua_pushcfunction(L, entryTrampoline);
    lua_pushlightuserdata(L, &call);
    if (lua_pcall(L, 1, 0, 0) != LUA_OK) {
        setLastError(errorText(L, -1));
        lua_pop(L, 1);
        return false;
    }
    return true;
}

bool YkScriptImpl::loadAndRun(std::string_view text, std::string* error) {
    std::lock_guard lock(m_lock);
    EntryCall call;
    call.kind = EntryCall::Chunk;
    call.chunk = text;
    if (runEntry(call)) return true;
    if (error != nullptr) *error = m_lastError;
    return false;
}

std::optional<std::string> YkScriptImpl::readStringGlobal(const char* name, bool* ok) {
    std::string text;
    EntryCall call;
    call.kind = EntryCall::ReadString;
    call.name = name;
    call.text = &text;
    *ok = runEntry(call);
    if (!*ok) return std::nullopt;
    if (!call.isString) {
        setLastError(std::string("Cannot get string '") + name + "'.");
        return std::nullopt;
    }
    return text;
}

bool YkScriptImpl::CheckVersion(Yomiraku::MemObject* out) {
    std::lock_guard lock(m_lock);
    bool ok = false;
    std::optional<std::string> version = readStringGlobal("strVersion", &ok);
    if (!version) return false;
    uint64_t script[4];
    uint64_t host[4];
    parseVersion(kHostVersion, host);
    bool newer = false;
    if (!parseVersion(*version, script)) {
        // This host cannot tell whether it supports such a script, so it must not run it.
        setLastError("Invalid script version '" + *version + "'.");
        newer = true;
    } else {
        for (int i = 0; i < 4 && !newer; ++i) {
            if (script[i] != host[i]) {
                newer = script[i] > host[i];
                if (!newer) return false;
            }
        }
    }
    if (!newer) return false;
    bool appOk = false;
    std::optional<std::string> appVersion = readStringGlobal("strAppVersion", &appOk);
    if (appVersion) copyOut(out, *appVersion);
    return true;
}

bool YkScriptImpl::GetExample(Yomiraku::MemObject* out) {
    std::lock_guard lock(m_lock);
    bool ok = false;
    std::optional<std::string> example = readStringGlobal("strExample", &ok);
    if (!example || example->empty()) return false;
    return copyOut(out, *example);
}

namespace {

struct HostValue {
    int tableRef;
    const char* name;
    bool isString;
    int32_t integer;
    const char* text;
};

int storeHostValue(lua_State* L) {
    auto* value = static_cast<HostValue*>(lua_touserdata(L, 1));
    lua_rawgeti(L, LUA_REGISTRYINDEX, value->tableRef);
    if (value->isString)
        lua_pushstring(L, value->text);
    else
        lua_pushinteger(L, value->integer);
    lua_setfield(L, -2, value->name);
    return 0;
}

} // namespace

int YkScriptImpl::setHostValue(const char* name, bool isString, int32_t integer, const char* text) {
    if (name == nullptr || !isHostName(name) || (isString && text == nullptr))
        return Yomiraku::kScriptBadArguments;
    std::lock_guard lock(m_lock);
    // Storing may run a garbage-collection step, and with it a JavaScript engine's finalizers.
    BudgetScope budget(m_deadline, m_limits.runMillis);
    HostValue value{m_hostTableRef, name, isString, integer, text};
    lua_pushcfunction(m_state, storeHostValue);
    lua_pushlightuserdata(m_state, &value);
    if (lua_pcall(m_state, 1, 0, 0) != LUA_OK) {
        setLastError(errorText(m_state, -1));
        lua_pop(m_state, 1);
        return Yomiraku::kScriptFailed;
    }
    return Yomiraku::kScriptSuccess;
}

int YkScriptImpl::SetInteger(const char* name, int32_t value) {
    return setHostValue(name, false, value, nullptr);
}

int YkScriptImpl::SetString(const char* name, const char* text) {
    return setHostValue(name, true, 0, text);
}

// A successful result still fails when the caller's buffer cannot take it.
int YkScriptImpl::deliverResult(int code, const std::string& json, Yomiraku::MemObject* out) {
    if (code == Yomiraku::kScriptSuccess && !copyOut(out, json)) {
        setLastError("Cannot copy the result out.");
        return Yomiraku::kScriptFailed;
    }
    return code;
}

int YkScriptImpl::callTextEntry(const char* function, Yomiraku::MemObject* out, const char* url,
                                const char* text, size_t length, bool volumes) {
    if (out == nullptr || url == nullptr || *url == '\0' || text == nullptr || (length == 0 && *text == '\0'))
        return Yomiraku::kScriptBadArguments;
    std::lock_guard lock(m_lock);
    EntryCall call;
    call.name = function;
    call.nargs = 2;
    call.args[0] = url;
    call.lengths[0] = std::strlen(url);
    call.args[1] = text;
    call.lengths[1] = length != 0 ? length : std::strlen(text);
    call.convertResult = true;
    if (!runEntry(call)) return Yomiraku::kScriptFailed;
    if (call.missing) {
        setLastError(std::string("Cannot get function '") + function + "'.");
        return Yomiraku::kScriptFailed;
    }
    JsonValue* result = call.result;
    int code = Yomiraku::kScriptBadResult;
    std::string json;
    if (volumes) {
        if (getValueType(result) == 4) {
            if (jsonSerialize(result, appendChunk, &json)) code = Yomiraku::kScriptSuccess;
        } else if (getValueType(result) == 5 && getDictionarySize(result) == 0) {
            json = "[]";
            code = Yomiraku::kScriptSuccess;
        }
    } else {
        JsonValue* name = nullptr;
        if (getValueType(result) == 5 && lookupDictionaryMember(result, "name", &name) &&
            getValueType(name) == 3 && jsonSerialize(result, appendChunk, &json))
            code = Yomiraku::kScriptSuccess;
    }
    deleteValue(&result);
    return deliverResult(code, json, out);
}

int YkScriptImpl::ParseInfo(Yomiraku::MemObject* out, const char* url, const char* text, size_t length) {
    return callTextEntry("Yomiraku_ParseInfo", out, url, text, length, false);
}

int YkScriptImpl::ParseVolumes(Yomiraku::MemObject* out, const char* url, const char* text, size_t length) {
    return callTextEntry("Yomiraku_ParseVolumes", out, url, text, length, true);
}

bool YkScriptImpl::LacksParseImages() {
    std::lock_guard lock(m_lock);
    EntryCall call;
    call.kind = EntryCall::TestFunction;
    call.name = "Yomiraku_ParseImages";
    // A script error while looking (a hostile _G metatable) counts as not having the function.
    if (!runEntry(call)) return true;
    return call.missing;
}

namespace {

// Sets or clears the host table's Observer in protected mode.
struct ObserverValue {
    int tableRef;
    Yomiraku::NotifyCallback* observer;
};

int storeObserver(lua_State* L) {
    auto* value = static_cast<ObserverValue*>(lua_touserdata(L, 1));
    lua_rawgeti(L, LUA_REGISTRYINDEX, value->tableRef);
    if (value->observer != nullptr)
        lua_pushinteger(L, static_cast<lua_Integer>(reinterpret_cast<intptr_t>(value->observer)));
    else
        lua_pushnil(L);
    lua_setfield(L, -2, "Observer");
    return 0;
}

} // namespace

int YkScriptImpl::ParseImages(Yomiraku::MemObject* out, const char* url, Yomiraku::NotifyCallback* observer) {
    if (out == nullptr || url == nullptr || *url == '\0' || observer == nullptr)
        return Yomiraku::kScriptBadArguments;
    std::lock_guard lock(m_lock);
    // One budget for the whole listing, the Observer updates around the call included.
    BudgetScope budget(m_deadline, m_limits.runMillis);
    EntryCall test;
    test.kind = EntryCall::TestFunction;
    test.name = "Yomiraku_ParseImages";
    if (!runEntry(test)) return Yomiraku::kScriptFailed;
    if (test.missing) return Yomiraku::kScriptNoParseImages;

    Yomiraku::NotifyCallback* outerObserver = m_observer;
    m_observer = observer;
    ObserverValue install{m_hostTableRef, observer};
    lua_pushcfunction(m_state, storeObserver);
    lua_pushlightuserdata(m_state, &install);
    if (lua_pcall(m_state, 1, 0, 0) != LUA_OK) lua_pop(m_state, 1);

    EntryCall call;
    call.name = "Yomiraku_ParseImages";
    call.nargs = 1;
    call.args[0] = url;
    call.lengths[0] = std::strlen(url);
    call.convertResult = true;
    bool ran = runEntry(call);

    // Forget the observer on every outcome; the program may destroy it as soon as we return.
    m_observer = outerObserver;
    ObserverValue remove{m_hostTableRef, outerObserver};
    lua_pushcfunction(m_state, storeObserver);
    lua_pushlightuserdata(m_state, &remove);
    if (lua_pcall(m_state, 1, 0, 0) != LUA_OK) lua_pop(m_state, 1);

    if (!ran) return Yomiraku::kScriptFailed;
    if (call.missing) return Yomiraku::kScriptNoParseImages;
    JsonValue* result = call.result;
    int code = Yomiraku::kScriptBadResult;
    std::string json;
    // An image list with no images is no result: the volume could never be downloaded.
    if (getValueType(result) == 4 && getArraySize(result) > 0 && jsonSerialize(result, appendChunk, &json))
        code = Yomiraku::kScriptSuccess;
    deleteValue(&result);
    return deliverResult(code, json, out);
}

bool YkScriptImpl::GetErrorText(Yomiraku::MemObject* out) {
    std::lock_guard lock(m_lock);
    if (m_lastError.empty()) return false;
    return copyOut(out, m_lastError);
}

bool YkScriptImpl::EnableHook(const char* name) {
    if (name == nullptr || *name == '\0') return false;
    std::lock_guard lock(m_lock);
    for (const std::string& hook : m_enabledHooks)
        if (hook == name) return false;
    m_enabledHooks.emplace_back(name);
    return true;
}

int YkScriptImpl::CallHook(const char* name, const char* url, const char* text, size_t length) {
    if (url == nullptr || *url == '\0' || text == nullptr || (length == 0 && *text == '\0'))
        return Yomiraku::kScriptBadArguments;
    if (name == nullptr) return Yomiraku::kScriptHookUnavailable;
    std::lock_guard lock(m_lock);
    bool enabled = false;
    for (const std::string& hook : m_enabledHooks)
        enabled = enabled || hook == name;
    if (!enabled) return Yomiraku::kScriptHookUnavailable;
    EntryCall call;
    call.name = name;
    call.nargs = 2;
    call.args[0] = url;
    call.lengths[0] = std::strlen(url);
    call.args[1] = text;
    call.lengths[1] = length != 0 ? length : std::strlen(text);
    if (!runEntry(call)) return Yomiraku::kScriptFailed;
    if (call.missing) return Yomiraku::kScriptHookUnavailable;
    return call.resultTrue ? Yomiraku::kScriptHookTrue : Yomiraku::kScriptHookOther;
}

// --- HTTP for scripts ---

char* YkScriptImpl::HttpContext::Allocate(unsigned size) {
    try {
        body.resize(size);
    } catch (...) {
        return nullptr;
    }
    return body.data();
}

std::optional<std::string> YkScriptImpl::httpGet(const std::string& url, const std::string* referer) {
    int tag;
    {
        std::lock_guard lock(m_httpMutex);
        tag = ++m_httpTag;
        m_httpFinished = m_httpFailed = m_httpResponded = false;
        m_httpStatus = 0;
        m_httpContext.body.clear();
    }
    int id = 0;
    Nimbrel::Http::Request* request = m_http->CreateRequest("GET", url.c_str(), this, &id);
    if (request == nullptr) return std::nullopt;
    if (referer != nullptr) request->SetHeader("Referer", referer->c_str());
    request->SetParam(tag);
    // Once a request has been abandoned it may hold the shared worker for ever, so later ones get
    // threads of their own.
    if (!request->Send(m_httpAbandoned ? Nimbrel::OwnThread : Nimbrel::SharedWorker)) return std::nullopt;

    int64_t started = steadyMillis();
    std::unique_lock lock(m_httpMutex);
    bool finished = true;
    if (m_limits.httpWaitMillis == 0)
        m_httpDone.wait(lock, [&] { return m_httpFinished; });
    else
        finished = m_httpDone.wait_for(lock, std::chrono::milliseconds(m_limits.httpWaitMillis),
                                       [&] { return m_httpFinished; });
    pauseBudget(steadyMillis() - started);
    if (!finished) {
        // Abandon the request: its late callbacks carry an old tag, and after CancelRequest none arrive.
        ++m_httpTag;
        m_httpAbandoned = true;
        lock.unlock();
        m_http->CancelRequest(id);
        debugLog("HttpGet gave up waiting for " + url);
        return std::nullopt;
    }
    if (m_httpFailed || m_httpStatus != 200) return std::nullopt;
    return std::string(m_httpContext.body.begin(), m_httpContext.body.end());
}

void YkScriptImpl::OnRequestError(Nimbrel::Http::Request* request, int code) {
    std::lock_guard lock(m_httpMutex);
    if (request->GetParam() != m_httpTag) return;
    // Before any reply this ends the wait with nothing; a body read that fails midway
    // (OnComplete still follows) marks the body as incomplete, so no truncated page reaches the script.
    m_httpFailed = true;
    if (!m_httpResponded) {
        m_httpFinished = true;
        m_httpDone.notify_all();
    }
}

void YkScriptImpl::OnResponseError(Nimbrel::Http::Response* response, int code) {
    std::lock_guard lock(m_httpMutex);
    if (response->GetParam() != m_httpTag) return;
    // No OnComplete follows a storage failure, so the wait ends here.
    m_httpFailed = true;
    m_httpFinished = true;
    m_httpDone.notify_all();
}

bool YkScriptImpl::OnResponse(Nimbrel::Http::Response* response) {
    std::lock_guard lock(m_httpMutex);
    if (response->GetParam() != m_httpTag) return false;
    m_httpResponded = true;
    m_httpStatus = response->GetStatus();
    if (m_httpStatus == 200) return true;
    m_httpFinished = true;
    m_httpDone.notify_all();
    return false;
}

void YkScriptImpl::OnComplete(Nimbrel::Http::Response* response, const char* file) {
    std::lock_guard lock(m_httpMutex);
    if (response->GetParam() != m_httpTag) return;
    if (!response->GetContent(&m_httpContext)) m_httpContext.body.clear(); // an empty body
    m_httpFinished = true;
    m_httpDone.notify_all();
}

} // namespace ykscript
