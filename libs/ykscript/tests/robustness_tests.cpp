// Buggy and hostile scripts against the host: runaway loops, unbounded memory, deep recursion,
// odd error values, JavaScript failures. Every one must end in a result code, never a crash or hang.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "test_support.h"

using namespace yktest;

namespace {

// Returns the script's last error text. GetErrorText's return value is ignored, so an object with
// no error gives back whatever a newly made StrObject holds.
std::string errorOf(Yomiraku::Script* script) {
    StrObject error;
    script->GetErrorText(&error);
    return error.value;
}

TEST(Runaway, EndlessLuaLoopsStopAtTheRunningTimeLimit) {
    HostReset reset;
    YkScriptLimits limits{300, 0, 0, 0};
    YkSetScriptLimits(&limits);
    ScriptHandle script(loadHarness());
    ASSERT_TRUE(script);
    // debug.sethook must be out of a script's reach: the pcall's error message has to say it is
    // not available. Several loops below try to use it to switch the check off.
    EXPECT_NE(run(script.get(), "return select(2, pcall(debug.sethook))").find("not available"),
              std::string::npos);
    // Each chunk tries a different way past the stop: a bare loop, allocation churn, a coroutine,
    // pcall, a JavaScript loop followed by a Lua loop, and removing the hook.
    const char* loops[] = {
        "while true do end",
        "local t = {} while true do t[#t % 100 + 1] = {} end",
        "coroutine.wrap(function() while true do end end)()",
        "local ok = pcall(function() while true do end end) while true do end", // pcall cannot swallow it for
                                                                                // ever
        "local js = ykapi2.NewObject('JsInterpreter') js:Eval('for(;;){}') while true do end",
        "local js = ykapi2.NewObject('JsInterpreter') js:Run('while(true){}') while true do end",
        // Switching the check off, here or on a coroutine, is refused.
        "pcall(debug.sethook) while true do end",
        "local co = coroutine.create(function() while true do end end)\n"
        "pcall(debug.sethook, co) coroutine.resume(co) while true do end",
    };
    for (const char* loop : loops) {
        SCOPED_TRACE(loop);
        auto started = std::chrono::steady_clock::now();
        std::string result = run(script.get(), loop);
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
        // rfind from position 0 can only match at the start, so this checks that the result begins
        // with "error 1:".
        EXPECT_EQ(result.rfind("error 1:", 0), 0u) << result;
        EXPECT_NE(result.find("Script stopped: it ran longer than 300 ms."), std::string::npos) << result;
    }
    // Each call gets a fresh budget, and waiting in Sleep does not use it up.
    EXPECT_EQ(run(script.get(), "ykapi2.Sleep(1) return 1 + 1"), "number:2");

    std::string error;
    // The limit covers loading too. A chunk whose top level never finishes fails to load, and the
    // stop message goes into the error out-parameter.
    ScriptHandle looping(loadSource("while true do end", &error));
    EXPECT_FALSE(looping);
    EXPECT_NE(error.find("ran longer"), std::string::npos) << error;
}

// Each loop catches the stop inside a protected call or coroutine and then loops again. The stop
// must still end the whole call, not just the inner function.
TEST(Runaway, CatchingTheStopDoesNotKeepALoopGoing) {
    HostReset reset;
    YkScriptLimits limits{300, 0, 0, 0};
    YkSetScriptLimits(&limits);
    Yomiraku::Script* script = loadHarness();
    ASSERT_NE(script, nullptr);
    const char* loops[] = {
        "while true do pcall(function() while true do end end) end",
        "while true do pcall(pcall, function() while true do end end) end",
        "while true do coroutine.resume(coroutine.create(function() while true do end end)) end",
        "while true do xpcall(function() while true do end end, function(e) return e end) end",
    };
    for (const char* loop : loops) {
        SCOPED_TRACE(loop);
        std::atomic<bool> done{false};
        std::string result;
        // The loop runs on its own thread. A chunk that survives the stop then fails the test
        // after 10 s instead of hanging the suite.
        std::thread runner([&] {
            result = run(script, loop);
            done = true;
        });
        auto started = std::chrono::steady_clock::now();
        // Polls every 20 ms for up to 10 s. done is atomic because the runner thread sets it.
        while (!done && std::chrono::steady_clock::now() - started < std::chrono::seconds(10))
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (!done) {
            runner.detach(); // it holds the script for ever, so the script is not released either
            FAIL() << "the loop caught the stop and kept running";
        }
        runner.join();
        EXPECT_NE(result.find("Script stopped"), std::string::npos) << result;
    }
    // The next call runs at full speed again.
    EXPECT_EQ(run(script, "local x = 0 for i = 1, 1e6 do x = x + 1 end return x"), "number:1000000");
    YkReleaseScript(&script);
}

// The release runs on another thread under the same 10 s watch, because a finalizer loop that
// escaped the limit would block YkReleaseScript.
TEST(Runaway, PageScriptFinalizersCannotHangTheRelease) {
    HostReset reset;
    YkScriptLimits limits{300, 0, 0, 0};
    YkSetScriptLimits(&limits);
    // The engine is still held when the object goes, so its finalizer runs while the state closes.
    Yomiraku::Script* script =
        loadSource("js = ykapi2.NewObject('JsInterpreter')\n"
                   "assert(js:Run('var o = {}; Duktape.fin(o, function() { for (;;) {} });'))");
    ASSERT_NE(script, nullptr);
    std::atomic<bool> released{false};
    std::thread releaser([&] {
        YkReleaseScript(&script);
        released = true;
    });
    auto started = std::chrono::steady_clock::now();
    while (!released && std::chrono::steady_clock::now() - started < std::chrono::seconds(10))
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (!released) {
        releaser.detach(); // it may never return
        FAIL() << "releasing the script hung in a page script's finalizer";
    }
    releaser.join();
}

TEST(Runaway, UnboundedAllocationFailsTheCall) {
    HostReset reset;
    // The second and third fields are byte sizes: 16 << 20 = 16,777,216 and 8 << 20 = 8,388,608.
    // The 10,000 ms time budget leaves room for each bomb to reach a memory limit before the clock
    // stops it.
    YkScriptLimits limits{10'000, size_t{16} << 20, size_t{8} << 20, 0};
    YkSetScriptLimits(&limits);
    ScriptHandle script(loadHarness());
    ASSERT_TRUE(script);
    // There are three routes to exhaustion: many small strings kept in one table, one 2^30-byte
    // string requested at once, and a string doubled until it no longer fits.
    const char* bombs[] = {
        "local t = {} for i = 1, 1e9 do t[i] = string.rep('x', 64) .. i end",
        "return #string.rep('x', 2^30)",
        "local s = 'x' while true do s = s .. s end",
    };
    for (const char* bomb : bombs) {
        SCOPED_TRACE(bomb);
        std::string result = run(script.get(), bomb);
        EXPECT_EQ(result.rfind("error 1:", 0), 0u) << result;
        // The failure must be Lua's out-of-memory error, not the time limit's stop message.
        EXPECT_NE(result.find("not enough memory"), std::string::npos) << result;
    }
    // A JavaScript engine that runs out of memory only fails its own evaluation.
    EXPECT_EQ(run(script.get(),
                  "local js = ykapi2.NewObject('JsInterpreter')\n"
                  "local r = js:Eval('var a = []; for (;;) a.push(\"xxxxxxxxxxxxxxxx\" + a.length);')\n"
                  "return tostring(r) .. ' ' .. js:Eval('6*7')"),
              "string:nil 42");
    // The state recovers once the garbage is gone.
    EXPECT_EQ(run(script.get(), "collectgarbage() return #string.rep('y', 1000)"), "number:1000");
}

// Each chunk must fail the call with "error 1:". The second case shows that a __tostring
// metamethod which itself raises is not used: the generic table description is reported instead.
TEST(Hostile, ErrorValuesRecursionAndMetatables) {
    ScriptHandle script(loadHarness());
    ASSERT_TRUE(script);
    const struct {
        const char* chunk;
        const char* error; // expected in the error text
    } cases[] = {
        {"error({ code = 1 })", "(error object is a table value)"},
        {"error(setmetatable({}, { __tostring = function() error('worse') end }))",
         "(error object is a table value)"},
        {"error(nil)", "(error object is a nil value)"},
        {"error(42)", "42"},
        {"error(true)", "(error object is a boolean value)"},
        {"local function f(n) return 1 + f(n + 1) end return f(1)", "stack overflow"},
        {"local t = setmetatable({}, { __index = function(t, k) return t[k] end }) return t.x",
         "stack overflow"},
        {"local function g(s) return (s:gsub('.', g)) end return g('ab')", "stack overflow"},
        {"local js = ykapi2.NewObject('JsInterpreter') return js.Run('not an object', 'x')",
         "ykapi2.js expected"},
        // Dressing one userdata as another would make the host misread its memory.
        {"debug.setmetatable(io.stdout, getmetatable(ykapi2.NewObject('JsInterpreter')))\n"
         "return io.stdout:Eval('1')",
         "metatable cannot be changed"},
        {"local js = ykapi2.NewObject('JsInterpreter') debug.setmetatable(js, getmetatable(io.stdout))\n"
         "return js:write('x')",
         "metatable cannot be changed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.chunk);
        std::string result = run(script.get(), c.chunk);
        EXPECT_EQ(result.rfind("error 1:", 0), 0u) << result;
        EXPECT_NE(result.find(c.error), std::string::npos) << result;
    }
    // A JavaScript exception is an ordinary nil, and a Lua error about the object can be caught.
    EXPECT_EQ(run(script.get(), "local js = ykapi2.NewObject('JsInterpreter')\n"
                                "local ok = pcall(js.Eval, 5, '1')\n"
                                "return tostring(ok) .. tostring(js:Eval('throw 1')) .. js:Eval('1+1')"),
              "string:falsenil2");
    // Deeply nested results convert without recursion.
    ScriptHandle deep(loadSource("function Yomiraku_ParseInfo(url, depth)\n"
                                 "  local t = {} for i = 1, tonumber(depth) do t = { t } end\n"
                                 "  return { name = 'deep', t = t }\n"
                                 "end"));
    ASSERT_TRUE(deep);
    StrObject out;
    // A 10,000-level nesting is built by wrapping the table in a one-element table each time.
    // Converting it must not overflow the native stack.
    ASSERT_EQ(deep->ParseInfo(&out, "http://s/", "10000", 0), Yomiraku::kScriptSuccess)
        << errorOf(deep.get());
    EXPECT_EQ(out.value.rfind("{\"t\":[[[[", 0), 0u);
    // Each level adds a "[" and a "]", so the text is the flat result {"t":{},"name":"deep"} plus
    // 2 × 10,000 = 20,000 characters.
    EXPECT_EQ(out.value.size(), std::string("{\"t\":{},\"name\":\"deep\"}").size() + 2 * 10000);
}

TEST(Hostile, AHostileGlobalTableCannotCrashTheHost) {
    // The __index on _G raises for every missing global, including the host's lookups of entry
    // functions and settings.
    ScriptHandle script(loadSource(R"lua(
        function Yomiraku_ParseVolumes() return {} end
        setmetatable(_G, { __index = function(t, k) error("no global " .. k) end })
    )lua"));
    ASSERT_TRUE(script);
    StrObject out;
    // The host's lookup of Yomiraku_ParseInfo goes through the metatable, so the reported error is
    // the one the script raised.
    EXPECT_EQ(script->ParseInfo(&out, "http://s/", "page", 0), Yomiraku::kScriptFailed);
    EXPECT_NE(errorOf(script.get()).find("no global Yomiraku_ParseInfo"), std::string::npos);
    // Yomiraku_ParseVolumes exists, so it is found without calling __index and runs normally.
    EXPECT_EQ(script->ParseVolumes(&out, "http://s/", "page", 0), Yomiraku::kScriptSuccess);
    // A missing ParseImages entry, strVersion and strExample are each reported as absent, and
    // SetString is unaffected.
    EXPECT_TRUE(script->LacksParseImages());
    EXPECT_FALSE(script->CheckVersion(&out));
    EXPECT_FALSE(script->GetExample(&out));
    EXPECT_EQ(script->SetString("Title", "x"), Yomiraku::kScriptSuccess);
}

TEST(Hostile, HugeStringsPassBothWays) {
    ScriptHandle script(loadSource(R"lua(
        function Yomiraku_ParseInfo(url, page) return { name = string.rep(page, 4) } end
    )lua"));
    ASSERT_TRUE(script);
    // The page is 8 << 20 = 8,388,608 bytes and its length is passed explicitly. The name is four
    // copies, 32 MiB, and the {"name":""} wrapper adds 11 characters.
    std::string page(8 << 20, 'p');
    StrObject out;
    ASSERT_EQ(script->ParseInfo(&out, "http://s/", page.data(), page.size()), Yomiraku::kScriptSuccess);
    EXPECT_EQ(out.value.size(), (32u << 20) + 11);
}

TEST(Threads, OneObjectIsSerializedWhileAnotherRunsInParallel) {
    // inside counts calls that are currently inside one Lua state. The assert fails a call if two
    // threads ever enter the same object at once.
    const char* source = R"lua(
        inside = 0
        function Yomiraku_ParseInfo(url, page)
          inside = inside + 1
          assert(inside == 1, "two calls inside one script object")
          if page == "slow" then ykapi2.Sleep(2) else
            local x = 0 for i = 1, 20000 do x = x + i end
          end
          inside = inside - 1
          return { name = page }
        end
    )lua";
    ScriptHandle shared(loadSource(source));
    ScriptHandle other(loadSource(source));
    ASSERT_TRUE(shared && other);

    auto started = std::chrono::steady_clock::now();
    std::thread slow([&] {
        StrObject out;
        EXPECT_EQ(shared->ParseInfo(&out, "http://s/", "slow", 0), Yomiraku::kScriptSuccess);
    });
    // A 200 ms head start makes sure the slow call is inside shared before anything else begins.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));

    // The other object is not held up by the sleeping one.
    StrObject out;
    EXPECT_EQ(other->ParseInfo(&out, "http://s/", "fast", 0), Yomiraku::kScriptSuccess);
    // other finishes well before shared's 2 s sleep ends, so the two objects do not share a lock.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1500));

    // Calls on the shared object wait for the sleeping call, then run one at a time.
    std::vector<std::thread> callers;
    std::atomic<int> succeeded{0};
    for (int i = 0; i < 4; ++i)
        callers.emplace_back([&] {
            for (int j = 0; j < 20; ++j) {
                StrObject result;
                if (shared->ParseInfo(&result, "http://s/", "fast", 0) == Yomiraku::kScriptSuccess)
                    ++succeeded;
            }
        });
    for (std::thread& caller : callers)
        caller.join();
    // The 80 fast calls on shared can only start once the sleeping call returns, so the elapsed
    // time is at least the 2000 ms sleep.
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(2000));
    slow.join();
    // 4 threads × 20 calls = 80. Every one must succeed, which means the inside assert never
    // fired.
    EXPECT_EQ(succeeded.load(), 80);
}

} // namespace
