// The ykapi2 module that site scripts call, and the JavaScript objects it hands out.
// Lua errors unwind these functions with longjmp, so whatever may raise one (argument reads, pushes)
// happens while no C++ object with a destructor is alive, or with the object's own scratch string.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <thread>

extern "C" {
#include <lauxlib.h>
#include <lua.h>
}

#include "codepage.h"
#include "host.h"
#include "jsengine.h"
#include "script_impl.h"
#include "ykcommon/json.h"
#include "ykcommon/luabridge.h"

namespace ykscript {

namespace {

constexpr const char* kJsMetatable = "ykapi2.js";

// The site's code page: the host table's CodePage, else the global YkCP, else the caller's default.
int siteCodePage(lua_State* L, int defaultCodePage) {
    // The host table's CodePage wins over the global YkCP, and only a Lua number counts, so a
    // string such as "936" in either place falls through to the next choice; the caller's default
    // differs by function (ANSI for ToUTF8, UTF-8 elsewhere).
    YkScriptImpl* impl = YkScriptImpl::fromState(L);
    int codePage = defaultCodePage;
    impl->pushHostTable(L);
    lua_getfield(L, -1, "CodePage");
    if (lua_type(L, -1) == LUA_TNUMBER) {
        codePage = static_cast<int>(lua_tointeger(L, -1));
        // Pops both the CodePage value and the host table, leaving the stack as it was on entry.
        lua_pop(L, 2);
        return codePage;
    }
    lua_pop(L, 2);
    lua_getglobal(L, "YkCP");
    if (lua_type(L, -1) == LUA_TNUMBER) codePage = static_cast<int>(lua_tointeger(L, -1));
    lua_pop(L, 1);
    return codePage;
}

// Converts into the object's scratch string; false for an unknown code page.
bool convertToScratch(YkScriptImpl* impl, std::string_view text, int from, int to) {
    // The conversion runs inside try so an allocation failure becomes false instead of an
    // exception crossing the Lua frames; the result lives in scratch only until the next helper
    // overwrites it.
    try {
        std::optional<std::string> converted = convertCodePage(text, from, to);
        if (!converted) return false;
        impl->scratch = std::move(*converted);
        return true;
    } catch (...) {
        return false;
    }
}

void pushScratch(lua_State* L, YkScriptImpl* impl) {
    // lua_pushlstring copies the bytes with their explicit length, so embedded NULs survive and
    // scratch may be reused right after the push.
    lua_pushlstring(L, impl->scratch.data(), impl->scratch.size());
}

std::string_view argText(lua_State* L, int index) {
    size_t length = 0;
    // A view into the Lua string, valid only while that value stays on the stack; a number
    // argument is converted to text in place by lua_tolstring.
    const char* text = lua_tolstring(L, index, &length);
    return {text, length};
}

int apiHttpGet(lua_State* L) {
    // Strings and numbers are accepted as the address; anything else gives nil without a request.
    if (!lua_isstring(L, 1)) {
        lua_pushnil(L);
        return 1;
    }
    std::string_view url = argText(L, 1);
    bool hasReferer = lua_isstring(L, 2);
    std::string_view referer = hasReferer ? argText(L, 2) : std::string_view();
    YkScriptImpl* impl = YkScriptImpl::fromState(L);
    bool ok = false;
    try {
        // The views are copied inside try so allocation failures are caught; hasReferer keeps a
        // missing referer apart from an empty one.
        std::string urlText(url);
        std::string refererText(referer);
        std::optional<std::string> body = impl->httpGet(urlText, hasReferer ? &refererText : nullptr);
        if (body) {
            impl->scratch = std::move(*body);
            ok = true;
        }
    } catch (...) {
        ok = false;
    }
    // The push happens after the try block, when urlText and refererText are already destroyed, so
    // a Lua error here unwinds no C++ object.
    if (ok)
        pushScratch(L, impl);
    else
        lua_pushnil(L);
    return 1;
}

int apiToUTF8(lua_State* L) {
    if (!lua_isstring(L, 1)) {
        lua_pushnil(L);
        return 1;
    }
    // An explicit numeric second argument overrides the site's code page; without one the default
    // is ANSI, unlike MsgBox, Navigate and DebugPrint.
    int codePage = lua_type(L, 2) == LUA_TNUMBER ? static_cast<int>(lua_tointeger(L, 2))
                                                 : siteCodePage(L, kCodePageAnsi);
    std::string_view text = argText(L, 1);
    YkScriptImpl* impl = YkScriptImpl::fromState(L);
    if (convertToScratch(impl, text, codePage, kCodePageUtf8))
        pushScratch(L, impl);
    else
        lua_pushnil(L);
    return 1;
}

int base64Digit(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

int apiBase64Decode(lua_State* L) {
    if (!lua_isstring(L, 1)) {
        lua_pushnil(L);
        return 1;
    }
    std::string_view text = argText(L, 1);
    YkScriptImpl* impl = YkScriptImpl::fromState(L);
    try {
        std::string& out = impl->scratch;
        out.clear();
        // Every four digits yield three bytes, plus room for a partial group: 8 characters reserve
        // 9 bytes.
        out.reserve(text.size() / 4 * 3 + 3);
        uint32_t group = 0;
        int count = 0;
        for (char ch : text) {
            // Decoding stops at the first NUL even though the Lua string carries its own length.
            if (ch == '\0') break;
            int digit = base64Digit(static_cast<unsigned char>(ch));
            if (digit < 0) continue; // padding, line breaks and anything else are skipped
            // Each digit adds six bits; after four, the 24-bit group is emitted high byte first,
            // e.g. "TWFu" gives digits 19, 22, 5, 46, group 0x4D616E and the bytes "Man".
            group = (group << 6) | static_cast<uint32_t>(digit);
            if (++count == 4) {
                out.push_back(static_cast<char>(group >> 16));
                out.push_back(static_cast<char>(group >> 8));
                out.push_back(static_cast<char>(group));
                group = 0;
                count = 0;
            }
        }
        // Two leftover digits hold 12 bits, of which the top 8 form one byte; three hold 18 bits,
        // giving two bytes from shifts of 10 and 2; a single leftover digit yields nothing.
        if (count == 2) {
            out.push_back(static_cast<char>(group >> 4));
        } else if (count == 3) {
            out.push_back(static_cast<char>(group >> 10));
            out.push_back(static_cast<char>(group >> 2));
        }
    } catch (...) {
        lua_pushnil(L);
        return 1;
    }
    pushScratch(L, impl);
    return 1;
}

// Owns a parsed tree while it is pushed: should a push raise a Lua error, collecting the holder
// still releases the tree.
struct JsonHolder {
    // Null while no tree is owned.
    JsonValue* value;
};

int releaseJsonHolder(lua_State* L) {
    auto* holder = static_cast<JsonHolder*>(lua_touserdata(L, 1));
    if (holder != nullptr) deleteValue(&holder->value);
    return 0;
}

int apiParseJSON(lua_State* L) {
    // Numbers are accepted and parsed as their text form.
    if (lua_type(L, 1) != LUA_TSTRING && lua_type(L, 1) != LUA_TNUMBER) {
        lua_pushnil(L);
        return 1;
    }
    std::string_view text = argText(L, 1);
    // The holder is collected with the state if a push fails, so the tree never leaks.
    auto* holder = static_cast<JsonHolder*>(lua_newuserdata(L, sizeof(JsonHolder)));
    holder->value = nullptr;
    // The __gc metatable is attached before parsing, so the tree is reachable from a collectable
    // object before any push can raise.
    lua_newtable(L);
    lua_pushcfunction(L, releaseJsonHolder);
    lua_setfield(L, -2, "__gc");
    lua_setmetatable(L, -2);
    // Empty text is rejected here because a length of 0 tells startParseMemory to read until a
    // NUL; texts longer than its uint32 length are rejected too.
    if (!text.empty() && text.size() <= UINT32_MAX) {
        JsonParser* parser = startParseMemory(text.data(), static_cast<uint32_t>(text.size()));
        if (parser != nullptr) {
            holder->value = jsonParse(parser);
            finishParsing(&parser);
        }
    }
    // On success the converted value sits above the holder, and returning 1 hands back that top
    // value; a failed parse or conversion gives nil.
    if (holder->value == nullptr || !luaH_pushvalue(L, holder->value)) lua_pushnil(L);
    // The tree is freed at once rather than waiting for the holder to be collected.
    deleteValue(&holder->value);
    return 1;
}

int apiSleep(lua_State* L) {
    // Non-numbers, values under one second and NaN (which fails the >= test) return immediately
    // without sleeping.
    if (lua_type(L, 1) != LUA_TNUMBER) return 0;
    double seconds = lua_tonumber(L, 1);
    if (!(seconds >= 1)) return 0;
    YkScriptImpl* impl = YkScriptImpl::fromState(L);
    // One Sleep blocks no longer than an HttpGet may wait, so a script cannot park the object for ever.
    int64_t millis = seconds > 1e9 ? int64_t{1'000'000'000} * 1000 : static_cast<int64_t>(seconds) * 1000;
    if (impl->limits().httpWaitMillis != 0) millis = std::min<int64_t>(millis, impl->limits().httpWaitMillis);
    std::this_thread::sleep_for(std::chrono::milliseconds(millis));
    // The slept time is excluded from the run-time budget, so a long Sleep does not make the call
    // time out.
    impl->pauseBudget(millis);
    return 0;
}

// Reads the host table member name as text (for Title) or integer (for Window).
void hostMember(lua_State* L, const char* name) {
    // Replaces the host table with the member, leaving exactly one new value on the stack.
    YkScriptImpl::fromState(L)->pushHostTable(L);
    lua_getfield(L, -1, name);
    lua_remove(L, -2);
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

int apiMsgBox(lua_State* L) {
    if (!lua_isstring(L, 1)) {
        lua_pushnil(L);
        return 1;
    }
    // Any capitalisation of "confirm" asks for OK/Cancel; any other second argument gives an
    // OK-only box.
    bool confirm = lua_type(L, 2) == LUA_TSTRING && equalsIgnoringCase(argText(L, 2), "confirm");
    int codePage = siteCodePage(L, kCodePageUtf8);
    hostMember(L, "Title");
    // The title pointer stays valid because the string remains on the stack until the function
    // returns.
    const char* title = lua_type(L, -1) == LUA_TSTRING ? lua_tostring(L, -1) : "";
    hostMember(L, "Window");
    // The window number is read as a Lua number and truncated to an integer handle; anything else
    // gives 0.
    int64_t window = lua_type(L, -1) == LUA_TNUMBER ? static_cast<int64_t>(lua_tonumber(L, -1)) : 0;
    YkScriptImpl* impl = YkScriptImpl::fromState(L);
    // The message is converted after all stack reads; an unknown code page returns nil without
    // showing anything.
    if (!convertToScratch(impl, argText(L, 1), codePage, kCodePageUtf8)) {
        lua_pushnil(L);
        return 1;
    }
    // One copy of the services is used for the whole call, so the pointer and its context always
    // match.
    YkHostServices services = hostServices();
    bool pressedOk = false;
    if (services.messageBox != nullptr) {
        // The time the user spends in the box is measured and removed from the run-time budget.
        int64_t started = steadyMillis();
        try {
            pressedOk = services.messageBox(services.context, window, title, impl->scratch.c_str(), confirm);
        } catch (...) {
            pressedOk = false;
        }
        impl->pauseBudget(steadyMillis() - started);
    } else {
        try {
            // Without a host the text is only logged and the call returns false, as if Cancel were
            // pressed.
            debugLog("Message box (no host to show it): " + impl->scratch);
        } catch (...) {
        }
    }
    lua_pushboolean(L, pressedOk);
    return 1;
}

int apiNavigate(lua_State* L) {
    if (!lua_isstring(L, 1)) return 0;
    int codePage = siteCodePage(L, kCodePageUtf8);
    YkScriptImpl* impl = YkScriptImpl::fromState(L);
    // openAddress takes UTF-8, so the address is converted from the site's code page; an unknown
    // code page silently opens nothing.
    if (!convertToScratch(impl, argText(L, 1), codePage, kCodePageUtf8)) return 0;
    YkHostServices services = hostServices();
    try {
        if (services.openAddress != nullptr)
            services.openAddress(services.context, impl->scratch.c_str());
        else
            debugLog("Open address (no host to open it): " + impl->scratch);
    } catch (...) {
    }
    return 0;
}

int apiDebugPrint(lua_State* L) {
    if (lua_type(L, 1) != LUA_TSTRING) return 0;
    int codePage = siteCodePage(L, kCodePageUtf8);
    YkScriptImpl* impl = YkScriptImpl::fromState(L);
    // Debug lines are converted to ANSI rather than UTF-8 before logging.
    if (!convertToScratch(impl, argText(L, 1), codePage, kCodePageAnsi)) return 0;
    try {
        debugLog(impl->scratch);
    } catch (...) {
    }
    return 0;
}

int apiNotify(lua_State* L) {
    YkScriptImpl* impl = YkScriptImpl::fromState(L);
    Yomiraku::NotifyCallback* observer = impl->observer();
    // Outside ParseImages no observer is set, so Notify does nothing there.
    if (observer == nullptr) return 0;
    if (lua_type(L, 1) != LUA_TSTRING) {
        debugLog("Invalid notify name.");
        return 0;
    }
    std::string_view name = argText(L, 1);
    int last = lua_gettop(L);
    bool isCount = name == "count";
    // "count" needs a number as second argument; every other name needs a string or number there,
    // or the call is ignored.
    if (isCount ? lua_type(L, 2) != LUA_TNUMBER : !lua_isstring(L, 2)) return 0;
    // "save" and "navigate" take their payload from the last argument, which with two arguments is
    // the second one.
    if ((name == "save" || name == "navigate") && !lua_isstring(L, last)) return 0;
    // Everything the observer needs is read now: the observer runs with no Lua call pending, and an
    // exception it throws must not unwind through Lua's frames.
    int count = isCount ? static_cast<int>(lua_tointeger(L, 2)) : 0;
    const char* text = isCount ? nullptr : lua_tostring(L, 2);
    size_t lastLength = 0;
    const char* lastText = isCount ? nullptr : lua_tolstring(L, last, &lastLength);
    try {
        if (isCount) {
            observer->OnCount(count);
        } else if (name == "URL") {
            observer->OnUrl(text);
        } else if (name == "cookie") {
            observer->OnCookie(text);
        } else if (name == "headers") {
            observer->OnHeaders(text);
        } else if (name == "save") {
            // The exact length lets binary data with embedded NULs reach the observer intact.
            observer->OnSave(lastText, lastLength);
        } else if (name == "navigate") {
            int64_t started = steadyMillis();
            observer->OnNavigate(lastText);
            // Time spent navigating in the host's browser does not count against the run-time
            // budget; unknown names fall through silently.
            impl->pauseBudget(steadyMillis() - started);
        }
    } catch (...) {
        debugLog("The image listing observer failed on a notification.");
    }
    return 0;
}

// --- JavaScript objects ---

struct JsObject {
    JsEngine* engine;
};

int newJsInterpreter(lua_State* L) {
    auto* object = static_cast<JsObject*>(lua_newuserdata(L, sizeof(JsObject)));
    // The engine is nulled before the metatable is set, so collecting a half-built object deletes
    // nothing.
    object->engine = nullptr;
    luaL_setmetatable(L, kJsMetatable);
    YkScriptImpl* impl = YkScriptImpl::fromState(L);
    // A failed engine leaves an object whose calls give nil and false, as the API promises.
    object->engine = JsEngine::create(impl->limits().jsMemoryBytes, impl->deadline()).release();
    return 1;
}

struct ObjectFactory {
    const char* className; // lower case
    lua_CFunction construct;
};

constexpr ObjectFactory kFactories[] = {{"jsinterpreter", newJsInterpreter}};

int apiNewObject(lua_State* L) {
    if (lua_type(L, 1) != LUA_TSTRING) {
        lua_pushnil(L);
        return 1;
    }
    std::string_view name = argText(L, 1);
    for (const ObjectFactory& factory : kFactories)
        if (equalsIgnoringCase(name, factory.className)) return factory.construct(L);
    lua_pushnil(L);
    return 1;
}

int jsEval(lua_State* L) {
    auto* object = static_cast<JsObject*>(luaL_checkudata(L, 1, kJsMetatable));
    if (object->engine == nullptr || !lua_isstring(L, 2)) {
        lua_pushnil(L);
        return 1;
    }
    // The code is converted from the site's code page to UTF-8 for the engine, and a string result
    // is converted back into the site's code page.
    int codePage = siteCodePage(L, kCodePageUtf8);
    YkScriptImpl* impl = YkScriptImpl::fromState(L);
    if (!convertToScratch(impl, argText(L, 2), codePage, kCodePageUtf8)) {
        lua_pushnil(L);
        return 1;
    }
    bool pushInteger = false;
    bool pushText = false;
    int32_t integer = 0;
    try {
        JsEngine::Value value = object->engine->evaluate(impl->scratch);
        if (value.kind == JsEngine::Value::Integer) {
            pushInteger = true;
            integer = value.integer;
        } else if (value.kind == JsEngine::Value::String) {
            pushText = convertToScratch(impl, value.text, kCodePageUtf8, codePage);
        }
    } catch (...) {
    }
    // Pushing waits until the try block is over, so no JsEngine::Value is alive if a push raises.
    if (pushInteger)
        lua_pushinteger(L, integer);
    else if (pushText)
        pushScratch(L, impl);
    else
        lua_pushnil(L);
    return 1;
}

int jsRun(lua_State* L) {
    auto* object = static_cast<JsObject*>(luaL_checkudata(L, 1, kJsMetatable));
    int last = lua_gettop(L);
    if (object->engine == nullptr || last < 2 || !lua_isstring(L, last)) {
        lua_pushboolean(L, false);
        return 1;
    }
    // Code is the last argument; the engine is reset first unless the argument before it is false,
    // so obj:Run(code) and obj:Run(true, code) reset, and obj:Run(false, code) adds to the
    // existing code.
    bool reset = !(last >= 3 && lua_type(L, last - 1) == LUA_TBOOLEAN && !lua_toboolean(L, last - 1));
    std::string_view code = argText(L, last);
    bool ok = false;
    try {
        // A failed reset skips addCode and returns false; unlike Eval, no code page conversion is
        // applied.
        ok = (!reset || object->engine->reset()) && object->engine->addCode(code);
    } catch (...) {
    }
    lua_pushboolean(L, ok);
    return 1;
}

int jsCollect(lua_State* L) {
    auto* object = static_cast<JsObject*>(luaL_checkudata(L, 1, kJsMetatable));
    // The userdata owns the engine; collection deletes it and leaves null behind.
    delete object->engine;
    object->engine = nullptr;
    return 0;
}

// --- host table access ---

int apiGet(lua_State* L) {
    YkScriptImpl* impl = YkScriptImpl::fromState(L);
    // Only names the host table accepts can be read; rawget bypasses any metamethods on the table.
    if (lua_type(L, 1) != LUA_TSTRING || !impl->isHostName(argText(L, 1))) {
        lua_pushnil(L);
        return 1;
    }
    impl->pushHostTable(L);
    lua_pushvalue(L, 1);
    lua_rawget(L, -2);
    return 1;
}

int apiSet(lua_State* L) {
    YkScriptImpl* impl = YkScriptImpl::fromState(L);
    if (lua_type(L, 1) != LUA_TSTRING || !impl->isScriptWritable(argText(L, 1))) {
        lua_pushboolean(L, false);
        return 1;
    }
    // Extra arguments are dropped and a missing value becomes nil, so Set("name") stores nil under
    // that name.
    lua_settop(L, 2);
    impl->pushHostTable(L);
    lua_pushvalue(L, 1);
    lua_pushvalue(L, 2);
    lua_rawset(L, -3);
    lua_pushboolean(L, true);
    return 1;
}

// The functions scripts reach as ykapi2.Name.
const luaL_Reg kApiFunctions[] = {
    {"HttpGet", apiHttpGet},
    {"ToUTF8", apiToUTF8},
    {"Base64Decode", apiBase64Decode},
    {"ParseJSON", apiParseJSON},
    {"Sleep", apiSleep},
    {"MsgBox", apiMsgBox},
    {"Navigate", apiNavigate},
    {"DebugPrint", apiDebugPrint},
    {"Notify", apiNotify},
    {"NewObject", apiNewObject},
    {"Get", apiGet},
    {"Set", apiSet},
    {nullptr, nullptr},
};

const luaL_Reg kJsFunctions[] = {
    {"Eval", jsEval},
    {"Run", jsRun},
    {"__gc", jsCollect},
    {nullptr, nullptr},
};

} // namespace

int openYkapi2(lua_State* L) {
    // The metatable serves as its own __index so obj:Eval and obj:Run resolve through it, and its
    // __gc frees the engine; it is popped so only the library table is returned.
    luaL_newmetatable(L, kJsMetatable);
    lua_pushvalue(L, -1);
    lua_setfield(L, -2, "__index");
    luaL_setfuncs(L, kJsFunctions, 0);
    lua_pop(L, 1);
    luaL_newlib(L, kApiFunctions);
    return 1;
}

} // namespace ykscript
