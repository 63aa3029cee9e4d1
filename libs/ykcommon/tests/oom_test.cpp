// Out-of-memory paths: an allocator that fails on request shows that failures change nothing and leak
// nothing. The test binary replaces malloc for the whole process, which sanitizer builds cannot allow.
#include "test_support.h"

#include <ykcommon/luabridge.h>

#include <gtest/gtest.h>
#include <lua.hpp>

#include <cstddef>
#include <string>

#if defined(__SANITIZE_ADDRESS__)
#define FAILING_ALLOCATOR 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define FAILING_ALLOCATOR 0
#endif
#endif
#ifndef FAILING_ALLOCATOR
#define FAILING_ALLOCATOR 1
#endif

#if FAILING_ALLOCATOR

extern "C" {
void* __libc_malloc(size_t);
void* __libc_realloc(void*, size_t);
void* __libc_calloc(size_t, size_t);
void __libc_free(void*);
}

namespace {

long g_mallocsLeft = -1;     // malloc fails once this reaches 0; negative: never
bool g_reallocFails = false; // realloc of a live block fails (Lua's allocator is left alone when off)
long g_live = 0;             // blocks taken minus blocks returned while counting
bool g_counting = false;

} // namespace

extern "C" void* malloc(size_t n) {
    if (g_mallocsLeft == 0) return nullptr;
    if (g_mallocsLeft > 0) --g_mallocsLeft;
    void* p = __libc_malloc(n);
    if (p && g_counting) ++g_live;
    return p;
}

extern "C" void* calloc(size_t n, size_t size) {
    void* p = __libc_calloc(n, size);
    if (p && g_counting) ++g_live;
    return p;
}

extern "C" void* realloc(void* old, size_t n) {
    if (g_reallocFails && n) return nullptr;
    void* p = __libc_realloc(old, n);
    if (g_counting && !old && p) ++g_live;
    if (g_counting && old && !n) --g_live;
    return p;
}

extern "C" void free(void* p) {
    if (p && g_counting) --g_live;
    __libc_free(p);
}

namespace {

// Counts blocks from here on and makes malloc fail after `allowed` more calls.
struct FailingAllocator {
    explicit FailingAllocator(long allowed, bool reallocFails = false) {
        g_live = 0;
        g_counting = true;
        g_mallocsLeft = allowed;
        g_reallocFails = reallocFails;
    }
    ~FailingAllocator() { disarm(); }
    void disarm() {
        g_mallocsLeft = -1;
        g_reallocFails = false;
    }
    long live() const { return g_live; }
    void stopCounting() { g_counting = false; }
};

const char kDocument[] =
    R"({"volumes":[{"title":"a rather long title for a volume","n":1},)"
    R"({"title":"two","n":2.5,"tags":["x","y"]}],"info":{"name":"n","ok":true,"none":null}})";

} // namespace

TEST(OutOfMemory, ParserFailsCleanlyAtEveryAllocation) {
    bool succeeded = false;
    for (long allowed = 0; !succeeded && allowed < 500; ++allowed) {
        FailingAllocator alloc(allowed);
        JsonParser* p = startParseMemory(kDocument, 0);
        JsonValue* v = jsonParse(p);
        finishParsing(&p);
        alloc.disarm();
        if (v) {
            succeeded = true;
            EXPECT_EQ(
                serialize(v),
                R"({"info":{"ok":true,"name":"n","none":null},"volumes":[{"n":1,"title":"a rather long title for a volume"},{"n":2.500000,"tags":["x","y"],"title":"two"}]})");
            deleteValue(&v);
        }
        EXPECT_EQ(alloc.live(), 0) << "leak after " << allowed << " allocations";
        alloc.stopCounting();
    }
    EXPECT_TRUE(succeeded);
}

TEST(OutOfMemory, InsertAndSetChangeNothingWhenStorageCannotGrow) {
    ValuePtr array(newArrayValue()), dict(newDictionaryValue());
    for (int i = 0; i < 16; ++i)
        insertArrayMember(array.get(), -1, newIntegerValue(i));
    for (int i = 0; i < 7; ++i)
        setDictionaryMember(dict.get(), ("k" + std::to_string(i)).c_str(), newNullValue());
    const std::string arrayBefore = serialize(array.get()), dictBefore = serialize(dict.get());
    JsonValue* extra = newIntegerValue(99);
    {
        FailingAllocator alloc(0, true);
        EXPECT_EQ(newNullValue(), nullptr);
        EXPECT_EQ(newStringValue("text", 0), nullptr);
        EXPECT_EQ(newArrayValue(), nullptr);
        EXPECT_EQ(startParseMemory("[]", 0), nullptr);
        EXPECT_FALSE(insertArrayMember(array.get(), 0, extra));                          // storage full at 16
        EXPECT_FALSE(setDictionaryMember(dict.get(), "key long enough to copy", extra)); // key copy fails
        EXPECT_FALSE(setDictionaryMember(dict.get(), "k7", extra)); // the entry pool is full at 8
        EXPECT_FALSE(assignString(nullptr, "x", 0));
        alloc.stopCounting();
    }
    EXPECT_FALSE(valueGetParentInfo(extra, nullptr));
    EXPECT_EQ(serialize(array.get()), arrayBefore);
    EXPECT_EQ(serialize(dict.get()), dictBefore);
    ValuePtr s(newStringValue("ab", 0));
    {
        FailingAllocator alloc(0);
        EXPECT_FALSE(assignString(s.get(), "longer than two", 0));
        alloc.stopCounting();
    }
    EXPECT_STREQ(getCString(s.get()), "ab");
    deleteValue(&extra);
}

TEST(OutOfMemory, LuaConversionKeepsWhatItCouldBuild) {
    lua_State* L = luaL_newstate();
    ASSERT_EQ(luaL_dostring(L, "return {list = {1, 2, {deep = 'x'}}, name = 'n', flag = true}"), 0);
    bool complete = false, partial = false;
    for (long allowed = 0; !complete && allowed < 200; ++allowed) {
        lua_gc(L, LUA_GCCOLLECT, 0);
        FailingAllocator alloc(allowed); // Lua allocates with realloc, which keeps working
        JsonValue* v = luaH_tovalue(L, -1);
        alloc.disarm();
        lua_gc(L, LUA_GCCOLLECT, 0); // Lua's own temporaries return before counting ends
        EXPECT_EQ(lua_gettop(L), 1);
        if (v) complete = serialize(v) == R"({"flag":true,"list":[1,2,{"deep":"x"}],"name":"n"})";
        partial = partial || (v && !complete);
        deleteValue(&v);
        EXPECT_EQ(alloc.live(), 0) << "leak after " << allowed << " allocations";
        alloc.stopCounting();
    }
    EXPECT_TRUE(complete);
    EXPECT_TRUE(partial); // some runs lost members but still returned the rest
    lua_close(L);
}

#else

TEST(OutOfMemory, NeedsTheReplaceableAllocator) {
    GTEST_SKIP() << "sanitizer builds keep their own malloc";
}

#endif
