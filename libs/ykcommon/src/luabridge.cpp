// Conversions between Lua values and JSON trees for the script host. Both directions keep only a few
// slots on the Lua stack whatever the nesting depth: the tables of suspended levels wait in a helper
// table, because Lua's own stack is capped far below the depth the JSON side allows.
#include "json_internal.h"

#include <ykcommon/luabridge.h>

#include <lua.hpp>

#include <cstring>

using namespace ykcommon;

namespace {

// Room for the working slots of either conversion: helper, table, key, value and three temporaries.
constexpr int kStackSlots = 8;

JsonValue* scalarToValue(lua_State* L, int index) {
    switch (lua_type(L, index)) {
    case LUA_TNIL:
        return newNullValue();
    case LUA_TBOOLEAN:
        return newBooleanValue(lua_toboolean(L, index) != 0);
    case LUA_TNUMBER: {
        lua_Number x = lua_tonumber(L, index);
        if (x >= -2147483648.0 && x <= 2147483647.0 && static_cast<int32_t>(x) == x)
            return newIntegerValue(static_cast<int32_t>(x));
        return newNumberValue(x);
    }
    case LUA_TSTRING: {
        const char* s = lua_tostring(L, index);
        return newStringValue(s, static_cast<uint32_t>(std::strlen(s)));
    }
    default:
        return nullptr; // functions, userdata and threads have no JSON form
    }
}

// An empty array or dictionary for the table at index, chosen by the first key its traversal yields.
JsonValue* containerFor(lua_State* L, int index) {
    lua_pushnil(L);
    if (!lua_next(L, index)) return newDictionaryValue();
    bool numberKey = lua_type(L, -2) == LUA_TNUMBER;
    lua_pop(L, 2);
    return numberKey ? newArrayValue() : newDictionaryValue();
}

// Stores child in container under the Lua key at keyIndex; false when the key has no text form.
bool attach(lua_State* L, JsonValue* container, int keyIndex, JsonValue* child) {
    if (container->type == kJsonArray) return appendFresh(container, child);
    int keyType = lua_type(L, keyIndex);
    if (keyType != LUA_TSTRING && keyType != LUA_TNUMBER) return false;
    lua_pushvalue(L, keyIndex); // converting a number key in place would confuse lua_next
    bool stored = storeFresh(container, lua_tostring(L, -1), child);
    lua_pop(L, 1);
    return stored;
}

void pushScalar(lua_State* L, const JsonValue* v) {
    switch (v->type) {
    case kJsonBoolean:
        lua_pushboolean(L, static_cast<const JsonScalar*>(v)->flag);
        break;
    case kJsonNumber: {
        const auto* n = static_cast<const JsonScalar*>(v);
        lua_pushnumber(L, n->flag ? lua_Number(n->integer) : n->number);
        break;
    }
    case kJsonString: {
        const auto* s = static_cast<const JsonString*>(v);
        lua_pushlstring(L, s->text, s->length);
        break;
    }
    default:
        lua_pushnil(L);
        break;
    }
}

void pushEmptyTable(lua_State* L, const JsonValue* v) {
    if (v->type == kJsonArray)
        lua_createtable(L, static_cast<int>(asArray(v)->count), 0);
    else
        lua_createtable(L, 0, static_cast<int>(asDict(v)->count));
}

struct TableConversion {
    JsonValue* result = nullptr;
    bool loops = false; // the table contains itself
};

// Converts the table at 1 into the TableConversion at 2; runs under lua_pcall.
int convertTable(lua_State* L) {
    auto* conversion = static_cast<TableConversion*>(lua_touserdata(L, 2));
    const int top = 2;
    JsonValue* result = containerFor(L, 1);
    if (!result) return 0;
    conversion->result = result;

    // Stack above the arguments: helper, current table, current key (and the value lua_next yields).
    // The helper holds the table and key of suspended level d at 2d-1 and 2d, and marks with
    // [table] = true every table on the path from the root, so a table that contains itself is caught.
    lua_newtable(L);
    const int helper = top + 1, table = top + 2, key = top + 3;
    lua_pushvalue(L, 1);
    lua_pushvalue(L, 1);
    lua_pushboolean(L, 1);
    lua_rawset(L, helper);
    lua_pushnil(L);

    JsonValue* container = result;
    int depth = 1;
    for (;;) {
        if (lua_next(L, table)) {
            JsonValue* child;
            bool isTable = lua_type(L, -1) == LUA_TTABLE;
            if (isTable) {
                lua_pushvalue(L, -1);
                lua_rawget(L, helper);
                bool onPath = lua_toboolean(L, -1);
                lua_pop(L, 1);
                if (onPath) {
                    conversion->loops = true;
                    return 0;
                }
                child = containerFor(L, lua_gettop(L));
            } else {
                child = scalarToValue(L, -1);
            }
            if (child && !attach(L, container, key, child)) deleteValue(&child);
            if (child && isTable) {
                lua_pushvalue(L, table);
                lua_rawseti(L, helper, 2 * depth - 1);
                lua_pushvalue(L, key);
                lua_rawseti(L, helper, 2 * depth);
                lua_pushvalue(L, -1);
                lua_pushboolean(L, 1);
                lua_rawset(L, helper);
                lua_replace(L, table);
                lua_pushnil(L);
                lua_replace(L, key);
                container = child;
                ++depth;
            } else {
                lua_pop(L, 1);
            }
            continue;
        }
        // lua_next popped the key: the table is done.
        lua_pushnil(L);
        lua_rawset(L, helper);
        if (--depth == 0) break;
        lua_rawgeti(L, helper, 2 * depth - 1);
        lua_rawgeti(L, helper, 2 * depth);
        container = container->parent;
    }
    return 0;
}

} // namespace

extern "C" {

JsonValue* luaH_tovalue(lua_State* L, int index) {
    if (!L) return nullptr;
    index = lua_absindex(L, index);
    if (lua_type(L, index) != LUA_TTABLE) return scalarToValue(L, index);
    if (!lua_checkstack(L, 3)) return nullptr;
    // Protected, so that Lua running out of memory midway still returns what was built and leaks nothing.
    TableConversion conversion;
    lua_pushcfunction(L, convertTable);
    lua_pushvalue(L, index);
    lua_pushlightuserdata(L, &conversion);
    if (lua_pcall(L, 2, 0, 0) != LUA_OK) lua_pop(L, 1);
    if (conversion.loops) deleteValue(&conversion.result);
    return conversion.result;
}

bool luaH_pushvalue(lua_State* L, const JsonValue* value) {
    if (!L || !value) return false;
    if (!lua_checkstack(L, kStackSlots)) return false;
    if (!isContainer(value)) {
        if (value->type == kJsonNull)
            lua_pushnil(L);
        else
            pushScalar(L, value);
        return true;
    }

    // Stack above base: helper, the table being filled. The helper holds the table of suspended level d at d.
    const int base = lua_gettop(L);
    const int helper = base + 1;
    lua_newtable(L);
    int depth = 0;
    JsonValue* root = const_cast<JsonValue*>(value); // the walk only reads
    walk(root, [&](int32_t event, JsonValue* v) {
        if (event == kJsonEventEnter) {
            if (v == root) {
                pushEmptyTable(L, v);
                return;
            }
            bool inArray = v->parent->type == kJsonArray;
            if (!isContainer(v)) {
                if (v->type == kJsonNull) return; // storing nil stores nothing
                if (inArray) {
                    pushScalar(L, v);
                    lua_rawseti(L, -2, static_cast<int>(v->position) + 1);
                } else {
                    lua_pushstring(L, memberKey(v));
                    pushScalar(L, v);
                    lua_rawset(L, -3);
                }
                return;
            }
            pushEmptyTable(L, v);
            if (inArray) {
                lua_pushvalue(L, -1);
                lua_rawseti(L, -3, static_cast<int>(v->position) + 1);
            } else {
                lua_pushstring(L, memberKey(v));
                lua_pushvalue(L, -2);
                lua_rawset(L, -4);
            }
            lua_pushvalue(L, -2);
            lua_rawseti(L, helper, ++depth);
            lua_remove(L, -2);
        } else if (event == kJsonEventClose && v != root) {
            lua_pop(L, 1);
            lua_rawgeti(L, helper, depth--);
        }
    });
    lua_remove(L, helper);
    return true;
}

} // extern "C"
