// Conversions between Lua 5.2 values and JSON value trees, used by the script host for script
// results and arguments. Both directions walk without recursion, so nesting depth is bounded by memory.
#pragma once

#include <ykcommon/json.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct lua_State lua_State;

// Builds a new JSON tree from the Lua value at index (negative counts from the top); the caller owns it
// and releases it with deleteValue. Functions, userdata and threads give null and are left out as
// members; a table that contains itself gives null. Out of memory, members that could not be made are
// left out and the rest is returned. The Lua stack is left as it was.
YKCOMMON_API JsonValue* luaH_tovalue(lua_State* L, int index);
// Pushes one Lua value built from value (arrays become sequences from 1, null members vanish); value
// stays the caller's. False, with nothing pushed, for null or when the Lua stack cannot grow.
YKCOMMON_API bool luaH_pushvalue(lua_State* L, const JsonValue* value);

#ifdef __cplusplus
}
#endif
