// The ykapi2 functions as scripts see them: arguments, results and bad arguments.
#include <gtest/gtest.h>

#include <chrono>

#include "test_support.h"

using namespace yktest;

namespace {

// Fixture giving each test its own freshly loaded harness script; eval runs one chunk in it and
// returns the result as the text the expectations compare against, such as "boolean:true",
// "number:42" or a bare "nil".
class Api : public ::testing::Test {
protected:
    void SetUp() override {
        m_script = loadHarness();
        // ASSERT_NE inside SetUp ends the test before its body runs, so no eval is ever made on a
        // null script.
        ASSERT_NE(m_script, nullptr);
    }
    void TearDown() override { YkReleaseScript(&m_script); }
    std::string eval(const std::string& chunk) { return run(m_script, chunk); }

    Yomiraku::Script* m_script = nullptr;
};

TEST_F(Api, ModuleIsGlobalAndRequirable) {
    // require must return the very table held by the ykapi2 global, so the module is both a global
    // and an entry in the loaded packages.
    EXPECT_EQ(eval("return require('ykapi2') == ykapi2"), "boolean:true");
    EXPECT_EQ(eval("return type(ykapi2.HttpGet)"), "string:function");
}

// Each text is pasted into a Lua string literal, so the C++ "\\r\\n" reaches Lua as an escape and
// the decoder sees real CR and LF bytes, which it skips.
TEST_F(Api, Base64Decode) {
    const struct {
        const char* text;
        std::string bytes;
    } cases[] = {
        {"aGVsbG8gd29ybGQ=", "hello world"},
        {"aGVsbG8gd29ybGQ", "hello world"},            // padding is optional
        {"aGVs\\r\\nbG8g\\nd29y bGQ=", "hello world"}, // line breaks and spaces are skipped
        {"aGk=", "hi"},
        {"aA==", "h"},
        {"aA", "h"},
        {"", ""},
        {"AAEC/w==", std::string("\x00\x01\x02\xff", 4)},
        {"+/+/", "\xfb\xff\xbf"},
        {"a", ""}, // a lone character makes no byte
    };
    // One test loops over every case, so SCOPED_TRACE tags a failure with the input that caused
    // it.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(eval(std::string("return ykapi2.Base64Decode('") + c.text + "')"), "string:" + c.bytes);
    }
    // The Lua escape puts a NUL byte inside the string; only "aGk=" before it is decoded, giving
    // "hi", and the rest is never read.
    EXPECT_EQ(eval("return ykapi2.Base64Decode('aGk=\\0aGVsbG8=')"), "string:hi"); // stops at NUL
    // A table or a missing argument gives nil instead of raising a Lua error.
    EXPECT_EQ(eval("return ykapi2.Base64Decode({})"), "nil");
    EXPECT_EQ(eval("return ykapi2.Base64Decode()"), "nil");
}

TEST_F(Api, ParseJSON) {
    // Objects become tables and arrays become 1-based sequences; tostring is needed because Lua's
    // .. raises an error on a boolean, so the chain yields 1, x, true and 1.5.
    EXPECT_EQ(eval("local t = ykapi2.ParseJSON('{\"a\":[1,\"x\",true],\"b\":{\"c\":1.5}}')\n"
                   "return t.a[1] .. t.a[2] .. tostring(t.a[3]) .. t.b.c"),
              "string:1xtrue1.5");
    // A JSON null leaves a hole at index 2 while "c" stays at index 3, so array positions are kept
    // and not packed together.
    EXPECT_EQ(eval("local t = ykapi2.ParseJSON('[\"a\",null,\"c\"]') return t[1] .. tostring(t[2]) .. t[3]"),
              "string:anilc");
    // A bare scalar is accepted at the top level, while truncated, empty or non-string input gives
    // nil.
    EXPECT_EQ(eval("return ykapi2.ParseJSON('42')"), "number:42");
    EXPECT_EQ(eval("return ykapi2.ParseJSON('not json')"), "nil");
    EXPECT_EQ(eval("return ykapi2.ParseJSON('{\"a\":')"), "nil");
    EXPECT_EQ(eval("return ykapi2.ParseJSON('')"), "nil");
    EXPECT_EQ(eval("return ykapi2.ParseJSON({})"), "nil");
}

// Only CodePage and Title accept Set; every other name, including the unknown "Other", makes Set
// return false, and only the accepted ones are read back.
TEST_F(Api, GetAndSetHonourWriteFlags) {
    const struct {
        const char* name;
        bool writable;
    } names[] = {{"CodePage", true}, {"Title", true},     {"LangID", false}, {"NetType", false},
                 {"Object", false},  {"Observer", false}, {"Window", false}, {"Other", false}};
    for (const auto& n : names) {
        SCOPED_TRACE(n.name);
        std::string name = n.name;
        EXPECT_EQ(eval("return ykapi2.Set('" + name + "', 936)"),
                  n.writable ? "boolean:true" : "boolean:false");
        if (n.writable) {
            EXPECT_EQ(eval("return ykapi2.Get('" + name + "')"), "number:936");
        }
    }
    // Set also takes a string value, and Get returns it with its type.
    EXPECT_EQ(eval("ykapi2.Set('Title', 'My Title') return ykapi2.Get('Title')"), "string:My Title");
    // A name that is not a string is refused, a missing name reads as nil, and lookup is
    // case-sensitive, so 'title' finds nothing.
    EXPECT_EQ(eval("return ykapi2.Set(5, 1)"), "boolean:false");
    EXPECT_EQ(eval("return ykapi2.Get()"), "nil");
    EXPECT_EQ(eval("return ykapi2.Get('title')"), "nil");
}

TEST_F(Api, ToUTF8FollowsTheSiteCodePageOrder) {
    // "漫画" (traditional "漫畫" in Big5) in each encoding, written as Lua escapes.
    const std::string gbk = "\\194\\254\\187\\173";
    const std::string big5 = "\\186\\169\\181\\101";
    const std::string sjis = "\\150\\159\\137\\230";
    const std::string simplified = "漫画";
    const std::string traditional = "漫畫";
    const struct {
        const char* setup;
        std::string call;
        std::string expected;
    } cases[] = {
        {"", "ykapi2.ToUTF8('" + gbk + "', 936)", simplified},
        {"", "ykapi2.ToUTF8('" + big5 + "', 950)", traditional},
        {"", "ykapi2.ToUTF8('" + sjis + "', 932)", simplified},
        {"", "ykapi2.ToUTF8('" + simplified + "', 65001)", simplified},
        {"", "ykapi2.ToUTF8('" + simplified + "')", simplified}, // code page 0 is UTF-8 here
        {"YkCP = 936", "ykapi2.ToUTF8('" + gbk + "')", simplified},
        {"YkCP = 932", "ykapi2.ToUTF8('" + sjis + "')", simplified},
        {"ykapi2.Set('CodePage', 950)", "ykapi2.ToUTF8('" + big5 + "')", traditional},
        // The host table's CodePage wins over YkCP; an explicit argument wins over both.
        {"YkCP = 936 ykapi2.Set('CodePage', 950)", "ykapi2.ToUTF8('" + big5 + "')", traditional},
        {"YkCP = 936 ykapi2.Set('CodePage', 950)", "ykapi2.ToUTF8('" + sjis + "', 932)", simplified},
        // A CodePage that is not a number is ignored.
        {"YkCP = 936 ykapi2.Set('CodePage', 'big5')", "ykapi2.ToUTF8('" + gbk + "')", simplified},
    };
    // Each case loads its own script because the setup writes YkCP and the host CodePage, which
    // would otherwise carry over into the next case.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.setup + (" | " + c.call));
        ScriptHandle script(loadHarness());
        EXPECT_EQ(run(script.get(), std::string(c.setup) + " return " + c.call), "string:" + c.expected);
    }
    EXPECT_EQ(eval("return ykapi2.ToUTF8({})"), "nil");
    // An unknown code page gives nil rather than guessing an encoding.
    EXPECT_EQ(eval("return ykapi2.ToUTF8('x', 12345)"), "nil"); // no such code page
    // A number argument is converted to its string form before decoding.
    EXPECT_EQ(eval("return ykapi2.ToUTF8(42)"), "string:42");
    // Bytes that are not GBK become U+FFFD instead of vanishing or failing.
    EXPECT_EQ(eval("return ykapi2.ToUTF8('a\\255b', 936)"), "string:a\xEF\xBF\xBD"
                                                            "b");
}

// NewObject matches 'JsInterpreter' in any letter case and returns userdata; any other name or a
// non-string argument gives nil.
TEST_F(Api, JsInterpreterEvalTypes) {
    EXPECT_EQ(eval("return ykapi2.NewObject('JSINTERPRETER') ~= nil"), "boolean:true");
    EXPECT_EQ(eval("return type(ykapi2.NewObject('jsinterpreter'))"), "string:userdata");
    EXPECT_EQ(eval("return ykapi2.NewObject('Shell')"), "nil");
    EXPECT_EQ(eval("return ykapi2.NewObject(1)"), "nil");

    // Eval hands back only strings and integers within the signed 32-bit range; a fraction,
    // 2147483648, booleans, objects, run-time errors, syntax errors and throws all come back as
    // nil.
    const struct {
        const char* expression;
        const char* result;
    } cases[] = {
        {"1+2", "number:3"},
        {"'a' + 'b'", "string:ab"},
        {"1.5", "nil"},
        {"2147483647", "number:2147483647"},
        {"-2147483648", "number:-2147483648"},
        {"2147483648", "nil"},
        {"true", "nil"},
        {"({a:1})", "nil"},
        {"undefined_name", "nil"}, // a run-time error
        {"1 +* 2", "nil"},         // a syntax error
        {"throw new Error('x')", "nil"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expression);
        EXPECT_EQ(eval(std::string("local js = ykapi2.NewObject('JsInterpreter') return js:Eval([[") +
                       c.expression + "]])"),
                  c.result);
    }
    EXPECT_EQ(eval("return ykapi2.NewObject('JsInterpreter'):Eval({})"), "nil");
}

// With one argument Run discards earlier definitions, as does a leading true; a leading false
// keeps them, so 40 plus 2 gives 42 in the first chunk only.
TEST_F(Api, JsInterpreterRunKeepsOrResetsDefinitions) {
    EXPECT_EQ(eval("local js = ykapi2.NewObject('JsInterpreter')\n"
                   "assert(js:Run('var a = 40;')) assert(js:Run(false, 'var b = 2;'))\n"
                   "return js:Eval('a + b')"),
              "number:42");
    EXPECT_EQ(eval("local js = ykapi2.NewObject('JsInterpreter')\n"
                   "assert(js:Run('var a = 40;')) assert(js:Run('var b = 2;'))\n"
                   "return js:Eval('typeof a')"),
              "string:undefined");
    EXPECT_EQ(eval("local js = ykapi2.NewObject('JsInterpreter')\n"
                   "assert(js:Run('var a = 1;')) assert(js:Run(true, 'var b = 2;'))\n"
                   "return js:Eval('typeof a')"),
              "string:undefined");
    // Run reports a bad script, a non-string script or no argument at all as false instead of
    // raising an error.
    EXPECT_EQ(eval("return ykapi2.NewObject('JsInterpreter'):Run('syntax error here')"), "boolean:false");
    EXPECT_EQ(eval("return ykapi2.NewObject('JsInterpreter'):Run(false, {})"), "boolean:false");
    EXPECT_EQ(eval("return ykapi2.NewObject('JsInterpreter'):Run()"), "boolean:false");
}

// With CodePage 936 the expression is decoded as GBK, and the concatenated string is encoded back
// to GBK, so the same four bytes come out.
TEST_F(Api, JsInterpreterStringsUseTheSiteCodePage) {
    // The expression arrives in GBK and the string result goes back in GBK.
    EXPECT_EQ(eval("ykapi2.Set('CodePage', 936)\n"
                   "local js = ykapi2.NewObject('JsInterpreter')\n"
                   "return js:Eval('\"\\194\\254\" + \"\\187\\173\"')"),
              "string:\xC2\xFE\xBB\xAD");
    // The same bytes read as GBK are four characters, as UTF-8 two.
    EXPECT_EQ(eval("local js = ykapi2.NewObject('JsInterpreter') return js:Eval('\"漫画\".length')"),
              "number:4");
    // Setting CodePage to 65001 makes the engine read the literal as UTF-8, so the two characters
    // give length 2.
    EXPECT_EQ(
        eval(
            "ykapi2.Set('CodePage', 65001) return ykapi2.NewObject('JsInterpreter'):Eval('\"漫画\".length')"),
        "number:2");
}

// Passing a table as self makes the method raise a Lua error; run reports it as text starting
// "error 1:", and the message names the "ykapi2.js" metatable that openYkapi2 registers.
TEST_F(Api, JsMethodsNeedTheirObject) {
    std::string result = eval("local js = ykapi2.NewObject('JsInterpreter') return js.Eval({}, '1')");
    EXPECT_EQ(result.rfind("error 1:", 0), 0u) << result;
    EXPECT_NE(result.find("ykapi2.js expected"), std::string::npos) << result;
    // The object works on after the failed call, and collected objects release their engines.
    EXPECT_EQ(eval("for i = 1, 50 do ykapi2.NewObject('JsInterpreter'):Run('var x = ' .. i) end\n"
                   "collectgarbage() return ykapi2.NewObject('JsInterpreter'):Eval('6*7')"),
              "number:42");
}

TEST_F(Api, HostServicesBehindMsgBoxNavigateAndDebugPrint) {
    HostReset reset;
    struct Recorder {
        std::vector<std::string> calls;
        bool answer = true;
    } recorder;
    // Value-initialised, so any callback that is not assigned stays null; the lambdas capture
    // nothing so they convert to plain function pointers, and context carries the recorder to
    // them.
    YkHostServices services{};
    services.context = &recorder;
    services.messageBox = [](void* context, int64_t window, const char* title, const char* text,
                             bool confirm) {
        auto* r = static_cast<Recorder*>(context);
        r->calls.push_back("box " + std::to_string(window) + " [" + title + "] " + text +
                           (confirm ? " ?" : " !"));
        return r->answer;
    };
    services.openAddress = [](void* context, const char* url) {
        static_cast<Recorder*>(context)->calls.push_back(std::string("open ") + url);
    };
    services.debugLine = [](void* context, const char* line) {
        static_cast<Recorder*>(context)->calls.push_back(std::string("debug ") + line);
    };
    // Services are set globally and used by address; recorder and services stay alive until the
    // end of the test, and the later YkSetHostServices(nullptr) detaches them.
    YkSetHostServices(&services);
    // Title and Window set from the host side appear in every message box record as "box 9
    // [Yomiraku]".
    m_script->SetString("Title", "Yomiraku");
    m_script->SetInteger("Window", 9);

    // A second argument of 'CONFIRM' sets confirm, shown as " ?", while omitting it gives " !";
    // the call returns whatever recorder.answer holds.
    EXPECT_EQ(eval("return ykapi2.MsgBox('Login needed', 'CONFIRM')"), "boolean:true");
    recorder.answer = false;
    EXPECT_EQ(eval("return ykapi2.MsgBox('Done')"), "boolean:false");
    // Arguments that are not strings are dropped without a host call: MsgBox({}), Navigate({}),
    // DebugPrint(5) and DebugPrint(nil) add nothing to the recorded calls.
    EXPECT_EQ(eval("return ykapi2.MsgBox({})"), "nil");
    EXPECT_EQ(eval("ykapi2.Navigate('http://comic.test/login') ykapi2.Navigate({})"), "nil");
    EXPECT_EQ(eval("ykapi2.DebugPrint('step 1') ykapi2.DebugPrint(5) ykapi2.DebugPrint(nil)"), "nil");
    // Site text arrives in the site's code page.
    EXPECT_EQ(eval("YkCP = 936 ykapi2.DebugPrint('\\194\\254') return ykapi2.MsgBox('\\187\\173')"),
              "boolean:false");
    // The GBK bytes, read through YkCP 936, reach the host as UTF-8, which is why the last two
    // records show Chinese characters.
    EXPECT_EQ(recorder.calls,
              (std::vector<std::string>{"box 9 [Yomiraku] Login needed ?", "box 9 [Yomiraku] Done !",
                                        "open http://comic.test/login", "debug step 1", "debug 漫",
                                        "box 9 [Yomiraku] 画 !"}));

    // Without a host the message box is answered like Cancel.
    YkSetHostServices(nullptr);
    // 'confirm' in lower case is accepted too; with no host the answer is false.
    EXPECT_EQ(eval("return ykapi2.MsgBox('nobody sees this', 'confirm')"), "boolean:false");
}

// Sleep truncates to whole seconds, so 0.9 sleeps 0 and 1.7 sleeps 1; the string '2', a negative
// value and a missing argument are ignored, keeping the first run under 500 ms.
TEST_F(Api, SleepTakesWholeSecondsAndIgnoresNonNumbers) {
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(eval("ykapi2.Sleep(0.9) ykapi2.Sleep('2') ykapi2.Sleep(-3) ykapi2.Sleep()"), "nil");
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(500));
    started = std::chrono::steady_clock::now();
    EXPECT_EQ(eval("ykapi2.Sleep(1.7)"), "nil");
    auto slept = std::chrono::steady_clock::now() - started;
    EXPECT_GE(slept, std::chrono::milliseconds(1000));
    EXPECT_LT(slept, std::chrono::milliseconds(3000));
}

// count needs a number and truncates it (2.9 gives 2, "4" is dropped); URL accepts a number but
// not a table; save and navigate forward their third argument, keeping an embedded NUL; wrong-case
// or unknown keys and a numeric key are dropped.
TEST(ApiNotify, TypeRulesAndOutsideAListing) {
    ScriptHandle script(loadHarness(R"lua(
        function Yomiraku_ParseImages(url)
          local n = ykapi2.Notify
          n("count", 3) n("count", "4") n("count", 2.9)
          n("URL", "http://i/1.jpg") n("URL", 17) n("URL", {})
          n("cookie", "a=1") n("headers", "X-A: 1") n("save", "ctx", "bytes\0with nul")
          n("navigate", "ignored", "http://login/") n("url", "wrong case") n("other", "x") n(5, "x")
          return { { url = "http://i/1.jpg" } }
        end
    )lua"));
    ASSERT_TRUE(script);
    RecordingObserver observer;
    StrObject out;
    // The observer is passed only to ParseImages, so Notify reaches it only while this listing
    // runs.
    ASSERT_EQ(script->ParseImages(&out, "http://s/v/", &observer), Yomiraku::kScriptSuccess);
    EXPECT_EQ(observer.events,
              (std::vector<std::string>{"count 3", "count 2", "URL http://i/1.jpg", "URL 17", "cookie a=1",
                                        "headers X-A: 1", std::string("save bytes\0with nul", 19),
                                        "navigate http://login/"}));
    // Outside an image listing Notify reaches nobody.
    EXPECT_EQ(run(script.get(), "ykapi2.Notify('URL', 'x') ykapi2.Notify('count', 1)"), "nil");
    // Still eight events: the Notify calls made outside the listing reached nobody.
    EXPECT_EQ(observer.events.size(), 8u);
}

// The loopback server answers /c7.html with status 200 and the fixture page, which the script
// fetches through its own HTTP client.
TEST(ApiPackedScript, PackedPageScriptYieldsImageAddresses) {
    LoopbackServer server(
        {{"/c7.html", {200, readFile(std::string(YK_TEST_SCRIPTS) + "/packed_page.html")}}});
    ScriptHandle script(loadSource(fixture("packed_site.lua")));
    ASSERT_TRUE(script);
    RecordingObserver observer;
    StrObject out;
    // The lambda streamed after << runs only when the assertion fails, and then adds the script's
    // error text to the failure message.
    ASSERT_EQ(script->ParseImages(&out, server.url("/c7.html").c_str(), &observer), Yomiraku::kScriptSuccess)
        << [&] {
               StrObject e;
               script->GetErrorText(&e);
               return e.value;
           }();
    EXPECT_EQ(
        out.value,
        "[{\"url\":\"http://img.comic.test/c7/001.jpg\"},{\"url\":\"http://img.comic.test/c7/002.jpg\"},"
        "{\"url\":\"http://img.comic.test/c7/003.jpg\"}]");
    // The script reports the count before any URL, then one URL event for each image in page
    // order.
    EXPECT_EQ(observer.events, (std::vector<std::string>{"count 3", "URL http://img.comic.test/c7/001.jpg",
                                                         "URL http://img.comic.test/c7/002.jpg",
                                                         "URL http://img.comic.test/c7/003.jpg"}));
}

} // namespace
