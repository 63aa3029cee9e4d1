// Parses arbitrary bytes and sends the tree through Lua and back; after one trip the result must be stable.
#include <ykcommon/json.h>
#include <ykcommon/luabridge.h>

#include <lua.hpp>

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

std::string serialize(const JsonValue* v) {
    std::string out;
    jsonSerialize(
        v, [](const char* chunk, void* ctx) { *static_cast<std::string*>(ctx) += chunk; }, &out);
    return out;
}

// Pushes v to Lua and converts it back; the stack is left as it was.
JsonValue* throughLua(lua_State* L, const JsonValue* v) {
    int top = lua_gettop(L);
    if (!luaH_pushvalue(L, v)) std::abort();
    JsonValue* back = luaH_tovalue(L, -1);
    lua_settop(L, top);
    return back;
}

// Lua's own view of equality: same scalars, same keys with equal values, whatever the order.
const char* kDeepEqual = R"(
    local function eq(a, b)
      if type(a) ~= type(b) then return false end
      if type(a) ~= 'table' then return a == b end
      for k, v in pairs(a) do if not eq(v, b[k]) then return false end end
      for k in pairs(b) do if a[k] == nil then return false end end
      return true
    end
    return eq)";

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static lua_State* L = [] {
        lua_State* state = luaL_newstate();
        luaL_openlibs(state);
        if (luaL_dostring(state, kDeepEqual) != 0) std::abort();
        lua_setglobal(state, "deepEqual");
        return state;
    }();
    if (size == 0 || size > UINT32_MAX) return 0;
    JsonParser* p = startParseMemory(reinterpret_cast<const char*>(data), static_cast<uint32_t>(size));
    JsonValue* parsed = jsonParse(p);
    finishParsing(&p);
    if (!parsed) return 0;

    // Lua drops null members, turns empty arrays into dictionaries and cuts strings at a NUL, so the
    // first trip may change the tree; a second trip must not. Keys with equal hashes come back in
    // Lua's traversal order, so the trees are compared as Lua sees them, not as text.
    JsonValue* once = throughLua(L, parsed);
    if (!once) std::abort();
    JsonValue* twice = throughLua(L, once);
    if (!twice || serialize(once).size() != serialize(twice).size()) std::abort();
    lua_getglobal(L, "deepEqual");
    luaH_pushvalue(L, once);
    luaH_pushvalue(L, twice);
    if (lua_pcall(L, 2, 1, 0) != 0 || !lua_toboolean(L, -1)) std::abort();
    lua_pop(L, 1);
    deleteValue(&twice);
    deleteValue(&once);
    deleteValue(&parsed);
    lua_gc(L, LUA_GCCOLLECT, 0);
    return 0;
}
