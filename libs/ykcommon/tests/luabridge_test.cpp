// The Lua bridge against a real Lua 5.2 state: tables to JSON, JSON to tables, deep and looping input.
#include "test_support.h"

#include <ykcommon/luabridge.h>

#include <gtest/gtest.h>
#include <lua.hpp>

#include <cstdlib>
#include <string>

namespace {

class LuaBridge : public ::testing::Test {
protected:
    void SetUp() override {
        L = luaL_newstate();
        luaL_openlibs(L);
    }
    void TearDown() override { lua_close(L); }

    // Runs a chunk that returns one value and leaves it on the stack.
    void eval(const std::string& code) {
        ASSERT_EQ(luaL_dostring(L, ("return " + code).c_str()), 0) << lua_tostring(L, -1);
    }

    // The JSON text of the Lua value that code returns; "<null>" when no value is made.
    std::string convert(const std::string& code) {
        eval(code);
        int top = lua_gettop(L);
        ValuePtr v(luaH_tovalue(L, -1));
        EXPECT_EQ(lua_gettop(L), top) << "stack changed";
        lua_pop(L, 1);
        return v ? serialize(v.get()) : "<null>";
    }

    // Pushes a parsed document, hands it to a Lua function as its argument and returns the function's result.
    std::string pushAndCall(const std::string& json, const std::string& function) {
        ValuePtr v = parseText(json);
        EXPECT_TRUE(v) << json;
        eval(function);
        int top = lua_gettop(L);
        EXPECT_TRUE(luaH_pushvalue(L, v.get()));
        EXPECT_EQ(lua_gettop(L), top + 1);
        if (lua_pcall(L, 1, 1, 0) != 0) return std::string("error: ") + lua_tostring(L, -1);
        std::string out = lua_tostring(L, -1);
        lua_pop(L, 1);
        return out;
    }

    lua_State* L = nullptr;
};

} // namespace

TEST_F(LuaBridge, TablesAndScalarsToJson) {
    struct Row {
        const char* lua;
        const char* json;
    } rows[] = {
        {"{10, 20, 30}", "[10,20,30]"},
        {"{}", "{}"},
        {"{name = 'x', n = 3.0, r = 3.5, t = true}", R"({"n":3,"r":3.500000,"t":true,"name":"x"})"},
        {"{10, 20, x = 30}", "[10,20,30]"}, // a number key first: every value, string keys ignored
        {"{a = 1, f = print, u = io.stdout, co = coroutine.create(print)}", R"({"a":1})"},
        {"{1, print, 3}", "[1,3]"},
        {"'ab\\0cd'", R"("ab")"},
        {"2^31", "2147483648.000000"},
        {"-2^31", "-2147483648"},
        {"-0.0", "0"},
        {"nil", "null"},
        {"false", "false"},
        {"print", "<null>"},
        {"{[true] = 1, [{}] = 2, k = 3, [''] = 4}", R"({"k":3})"},
        {"{{}, {a = {}}}", R"([{},{"a":{}}])"},
    };
    for (const Row& r : rows)
        EXPECT_EQ(convert(r.lua), r.json) << r.lua;
}

TEST_F(LuaBridge, FirstKeyOfTheTraversalDecidesTheKind) {
    // Find a table whose traversal starts at a string key although it also holds number keys.
    ASSERT_EQ(luaL_dostring(L, R"(
        for i = 1, 200 do
          local t = {['key' .. i] = 'text', [7] = 'seven', [8.5] = 'frac'}
          if type(next(t)) == 'string' then return t end
        end)"),
              0);
    ASSERT_TRUE(lua_istable(L, -1));
    ValuePtr v(luaH_tovalue(L, -1));
    ASSERT_EQ(getValueType(v.get()), kJsonDictionary);
    JsonValue* m;
    ASSERT_TRUE(lookupDictionaryMember(v.get(), "7", &m));
    EXPECT_STREQ(getCString(m), "seven");
    ASSERT_TRUE(lookupDictionaryMember(v.get(), "8.5", &m));
    EXPECT_STREQ(getCString(m), "frac");
    EXPECT_EQ(getDictionarySize(v.get()), 3u);
    // The key conversion worked on copies: the table still holds number keys.
    lua_pushnumber(L, 7);
    lua_rawget(L, -2);
    EXPECT_STREQ(lua_tostring(L, -1), "seven");
}

TEST_F(LuaBridge, NegativeIndexAndDeepStackPositions) {
    eval("{1}");
    eval("'top'");
    ValuePtr below(luaH_tovalue(L, -2)), top(luaH_tovalue(L, 2));
    EXPECT_EQ(serialize(below.get()), "[1]");
    EXPECT_EQ(serialize(top.get()), R"("top")");
    EXPECT_EQ(luaH_tovalue(L, 5), nullptr); // nothing there
    EXPECT_EQ(lua_gettop(L), 2);
}

TEST_F(LuaBridge, TablesThatContainThemselvesAreRejected) {
    const char* loops[] = {
        "(function() local t = {} t.self = t return t end)()",
        "(function() local a = {} a.b = {c = {}} a.b.c.back = a return a end)()",
        "(function() local t = {1} t[2] = t return t end)()",
    };
    for (const char* code : loops)
        EXPECT_EQ(convert(code), "<null>") << code;
    // Sharing without a loop is fine: the shared table is written twice.
    EXPECT_EQ(convert("(function() local s = {1} return {s, s, {s}} end)()"), "[[1],[1],[[1]]]");
}

TEST_F(LuaBridge, JsonToLuaTables) {
    EXPECT_EQ(pushAndCall(R"(["a",null,"b"])",
                          "function(t) return tostring(t[1]) .. tostring(t[2]) .. tostring(t[3]) .. "
                          "tostring(rawlen(t) == 3 or rawlen(t) == 1) end"),
              "anilbtrue");
    EXPECT_EQ(pushAndCall(R"(["a",null,"b"])", "function(t) local n = 0 for k in pairs(t) do n = n + k end "
                                               "return tostring(n) end"),
              "4"); // keys 1 and 3 only
    EXPECT_EQ(pushAndCall(R"({"name":"x","list":[1,2.5,true],"in":{"deep":{"k":"v"}},"gone":null})",
                          "function(t) return t.name .. #t.list .. t.list[1] .. t.list[2] .. "
                          "tostring(t.list[3]) .. t['in'].deep.k .. tostring(t.gone) end"),
              "x312.5truevnil");
    EXPECT_EQ(pushAndCall(R"("a\u0000b")", "function(s) return tostring(#s) end"), "2");
    EXPECT_EQ(pushAndCall("[[],{}]", "function(t) return type(t[1]) .. type(t[2]) .. #t end"), "tabletable2");
}

TEST_F(LuaBridge, PushingNullPushesNothing) {
    int top = lua_gettop(L);
    EXPECT_FALSE(luaH_pushvalue(L, nullptr));
    EXPECT_EQ(lua_gettop(L), top);
    ValuePtr nul(newNullValue());
    EXPECT_TRUE(luaH_pushvalue(L, nul.get()));
    EXPECT_TRUE(lua_isnil(L, -1));
    // A member pushed alone is the root of what is pushed.
    ValuePtr doc = parseText(R"({"a":[5]})");
    JsonValue* a;
    ASSERT_TRUE(lookupDictionaryMember(doc.get(), "a", &a));
    ASSERT_TRUE(luaH_pushvalue(L, a));
    lua_rawgeti(L, -1, 1);
    EXPECT_EQ(lua_tonumber(L, -1), 5);
}

TEST_F(LuaBridge, RoundTripKeepsTheDocument) {
    const std::string doc =
        R"({"volumes":[{"title":"第1卷","url":"http://h/1","n":1},)"
        R"({"title":"第2卷","url":"http://h/2","n":2.5}],"info":{"name":"x","done":false}})";
    ValuePtr v = parseText(doc);
    ASSERT_TRUE(luaH_pushvalue(L, v.get()));
    ValuePtr back(luaH_tovalue(L, -1));
    EXPECT_EQ(serialize(back.get()), serialize(v.get()));
}

TEST_F(LuaBridge, AMillionLevelsConvertBothWays) {
    constexpr size_t kDepth = 1000000;
    std::string text(kDepth, '[');
    text += "\"leaf\"";
    text.append(kDepth, ']');
    ValuePtr doc = parseText(text);
    ASSERT_TRUE(doc);
    int top = lua_gettop(L);
    ASSERT_TRUE(luaH_pushvalue(L, doc.get()));
    EXPECT_EQ(lua_gettop(L), top + 1);
    // Walk down in Lua to prove the nesting arrived whole.
    ASSERT_EQ(
        luaL_dostring(L, "return function(t) local d = 0 while type(t) == 'table' do t = t[1] d = d + 1 end "
                         "return d, t end"),
        0);
    lua_pushvalue(L, -2);
    ASSERT_EQ(lua_pcall(L, 1, 2, 0), 0);
    EXPECT_EQ(lua_tointeger(L, -2), static_cast<lua_Integer>(kDepth));
    EXPECT_STREQ(lua_tostring(L, -1), "leaf");
    lua_pop(L, 2);

    ValuePtr back(luaH_tovalue(L, -1));
    ASSERT_TRUE(back);
    EXPECT_EQ(lua_gettop(L), top + 1);
    EXPECT_EQ(serialize(back.get()), text);
}

namespace {

// A Lua allocator that refuses to grow once its budget is spent; a negative budget is unlimited.
void* budgetAlloc(void* ud, void* block, size_t oldSize, size_t newSize) {
    long& left = *static_cast<long*>(ud);
    if (newSize == 0) {
        std::free(block);
        return nullptr;
    }
    if (!block || newSize > oldSize) {
        if (left == 0) return nullptr;
        if (left > 0) --left;
    }
    return std::realloc(block, newSize);
}

} // namespace

TEST(LuaBridgeMemory, LuaRunningOutOfMemoryMidwayLosesNothingElse) {
    long budget = -1;
    lua_State* L = lua_newstate(budgetAlloc, &budget);
    ASSERT_EQ(luaL_dostring(L, "local t = {} for i = 1, 40 do t['key' .. i] = {i, {i * 1.5}} t[i] = i end "
                               "return t"),
              0);
    bool complete = false, failedSome = false;
    for (long allowed = 0; !complete && allowed < 400; ++allowed) {
        lua_gc(L, LUA_GCCOLLECT, 0);
        budget = allowed;
        JsonValue* v = luaH_tovalue(L, -1);
        budget = -1;
        EXPECT_EQ(lua_gettop(L), 1);
        complete = v && getArraySize(v) + getDictionarySize(v) == 80;
        failedSome = failedSome || !complete;
        deleteValue(&v); // whatever was built is whole and releasable; ASan reports leaks
    }
    EXPECT_TRUE(complete);
    EXPECT_TRUE(failedSome);
    lua_close(L);
}

TEST_F(LuaBridge, AFullLuaStackIsACleanFailure) {
    eval("{1, {2}}");
    while (lua_checkstack(L, 1))
        lua_pushnil(L);
    const int top = lua_gettop(L);
    ValuePtr doc = parseText("[1,[2]]");
    EXPECT_FALSE(luaH_pushvalue(L, doc.get()));
    EXPECT_EQ(luaH_tovalue(L, 1), nullptr);
    EXPECT_EQ(lua_gettop(L), top);
    lua_settop(L, 1);
    ValuePtr back(luaH_tovalue(L, 1));
    EXPECT_EQ(serialize(back.get()), "[1,[2]]");
}
