// The script object seen from the program: loading, entry calls and their result codes, versions,
// hooks, the host table and the observer's lifetime.
#include <gtest/gtest.h>

#include "test_support.h"

using namespace yktest;
using Yomiraku::Script;

namespace {

const std::string kPage = R"(<html><h1 class="title">Moon &amp; Sea</h1><span class="author">Aki</span>
<img class="cover" src="http://comic.test/c.jpg"><ul>
<li><a href="http://comic.test/v/1/">Vol 1</a></li><li><a href="http://comic.test/v/2/">Vol 2</a></li></ul>)";

// Dev loading takes plain source text. On success the error string is left empty, a syntax error
// reports Lua's parser message, and a chunk that raises a table gets the generic description.
TEST(ScriptLoad, DevLoadRunsTheChunkAndReportsSyntaxErrors) {
    std::string error;
    ScriptHandle good(loadSource(fixture("site.lua"), &error));
    ASSERT_TRUE(good);
    EXPECT_EQ(error, "");

    ScriptHandle bad(loadSource("function Yomiraku_ParseInfo(", &error));
    EXPECT_FALSE(bad);
    EXPECT_NE(error.find("expected near <eof>"), std::string::npos) << error;

    ScriptHandle raising(loadSource("error({})", &error));
    EXPECT_FALSE(raising);
    EXPECT_EQ(error, "(error object is a table value)");

    // An empty text and an empty reader fail without running anything.
    EXPECT_EQ(loadSource(""), nullptr);
    // Both arguments are null, so the load fails with nullptr.
    EXPECT_EQ(YkDevLoadScript(nullptr, nullptr), nullptr);
}

TEST(ScriptLoad, PackagesAreDecipheredBeforeLoading) {
    std::string source = fixture("site.lua");
    std::string package = source;
    YkCipherPackage(package.data(), package.size());
    ASSERT_NE(package, source);
    ScriptHandle script(YkLoadScript(package.data(), package.size()));
    ASSERT_TRUE(script);
    StrObject example;
    EXPECT_TRUE(script->GetExample(&example));
    EXPECT_EQ(example.value, "http://comic.test/book/42/");

    // Plain source is not a package, and a package with a syntax error does not load.
    EXPECT_EQ(YkLoadScript(source.data(), source.size()), nullptr);
    std::string broken = "function (";
    YkCipherPackage(broken.data(), broken.size());
    EXPECT_EQ(YkLoadScript(broken.data(), broken.size()), nullptr);
    // Null data or a zero length each return nullptr.
    EXPECT_EQ(YkLoadScript(nullptr, 5), nullptr);
    EXPECT_EQ(YkLoadScript("x", 0), nullptr);
}

TEST(ScriptLoad, PrecompiledChunksAreRefused) {
    // Lua does not verify bytecode, so a package may only carry source text.
    std::string error;
    // The explicit length of 12 keeps the embedded zero bytes. The loader must refuse the chunk
    // with an error that mentions "binary".
    ScriptHandle script(loadSource(std::string("\x1bLua\x52\x00\x01\x04\x08\x04\x08\x00", 12), &error));
    EXPECT_FALSE(script);
    EXPECT_NE(error.find("binary"), std::string::npos) << error;
}

// A script's own load must refuse bytecode with the default mode, with an explicit 'b', and with
// 'bt' plus an environment. select(2, ...) picks out load's error message. Text chunks still load,
// with or without an environment.
TEST(ScriptLoad, ScriptsCannotLoadPrecompiledChunksEither) {
    ScriptHandle script(loadHarness());
    ASSERT_TRUE(script);
    const char* attempts[] = {
        "return select(2, load(string.dump(function() return 1 end)))",
        "return select(2, load(string.dump(function() return 1 end), 'x', 'b'))",
        "return select(2, load(string.dump(function() return 1 end), 'x', 'bt', {}))",
    };
    for (const char* attempt : attempts) {
        SCOPED_TRACE(attempt);
        EXPECT_NE(run(script.get(), attempt).find("attempt to load a binary chunk"), std::string::npos);
    }
    EXPECT_EQ(run(script.get(), "return load('return 6 * 7')()"), "number:42");
    EXPECT_EQ(run(script.get(), "return load('return x', 'c', 't', { x = 5 })()"), "number:5");
}

// Release takes the pointer's address so it can null the pointer. A second call then finds null
// and returns false, and so does a null address.
TEST(ScriptLoad, ReleaseClearsThePointer) {
    Script* script = loadSource("x = 1");
    ASSERT_NE(script, nullptr);
    EXPECT_TRUE(YkReleaseScript(&script));
    EXPECT_EQ(script, nullptr);
    EXPECT_FALSE(YkReleaseScript(&script));
    EXPECT_FALSE(YkReleaseScript(nullptr));
}

TEST(ScriptEntries, ParseInfoAndParseVolumesReturnJsonText) {
    ScriptHandle script(loadSource(fixture("site.lua")));
    ASSERT_TRUE(script);
    StrObject info;
    // A length of 0 makes the page read up to the terminating zero of c_str; the author found in
    // the output shows the whole page was read.
    ASSERT_EQ(script->ParseInfo(&info, "http://comic.test/book/42/", kPage.c_str(), 0),
              Yomiraku::kScriptSuccess);
    EXPECT_NE(info.value.find("\"name\":\"Moon &amp; Sea\""), std::string::npos) << info.value;
    EXPECT_NE(info.value.find("\"author\":\"Aki\""), std::string::npos) << info.value;
    EXPECT_NE(info.value.find("\"finished\":false"), std::string::npos) << info.value;

    StrObject volumes;
    ASSERT_EQ(script->ParseVolumes(&volumes, "http://comic.test/book/42/", kPage.c_str(), kPage.size()),
              Yomiraku::kScriptSuccess);
    // The volume list is a JSON array in page order, with url before title in each entry.
    EXPECT_EQ(volumes.value, "[{\"url\":\"http://comic.test/v/1/\",\"title\":\"Vol 1\"},"
                             "{\"url\":\"http://comic.test/v/2/\",\"title\":\"Vol 2\"}]");

    // The length argument bounds the page: only the first volume's line is passed.
    size_t cut = kPage.find("<li><a href=\"http://comic.test/v/2/");
    ASSERT_EQ(script->ParseVolumes(&volumes, "http://comic.test/", kPage.c_str(), cut),
              Yomiraku::kScriptSuccess);
    EXPECT_EQ(volumes.value, "[{\"url\":\"http://comic.test/v/1/\",\"title\":\"Vol 1\"}]");
}

TEST(ScriptEntries, ResultCodes) {
    ScriptHandle script(loadSource(R"lua(
        function Yomiraku_ParseVolumes(url, page)
          if page == "empty" then return {} end
          if page == "text" then return "not a table" end
          if page == "raise" then error("volume list broke") end
          if page == "table error" then error({ code = 5 }) end
          return { { title = "a", url = "b" } }
        end
        function Yomiraku_ParseInfo(url, page)
          if page == "nameless" then return { author = "x" } end
          if page == "number name" then return { name = 5 } end
          return { name = page }
        end
    )lua"));
    ASSERT_TRUE(script);
    struct Case {
        const char* page;
        bool volumes;
        int code;
        const char* output; // expected output (success) or error text (failure)
    };
    // A non-table return, a missing name or a non-string name gives kScriptBadResult. A raised
    // error gives kScriptFailed, and its message comes from GetErrorText.
    const Case cases[] = {
        {"empty", true, Yomiraku::kScriptSuccess, "[]"},
        {"text", true, Yomiraku::kScriptBadResult, nullptr},
        {"raise", true, Yomiraku::kScriptFailed, "volume list broke"},
        {"table error", true, Yomiraku::kScriptFailed, "(error object is a table value)"},
        {"nameless", false, Yomiraku::kScriptBadResult, nullptr},
        {"number name", false, Yomiraku::kScriptBadResult, nullptr},
        {"Title", false, Yomiraku::kScriptSuccess, "{\"name\":\"Title\"}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.page);
        StrObject out;
        int code = c.volumes ? script->ParseVolumes(&out, "http://s/", c.page, 0)
                             : script->ParseInfo(&out, "http://s/", c.page, 0);
        EXPECT_EQ(code, c.code);
        // A null output means only the result code is checked.
        if (c.output == nullptr) continue;
        if (code == Yomiraku::kScriptSuccess) {
            EXPECT_EQ(out.value, c.output);
        } else {
            StrObject error;
            ASSERT_TRUE(script->GetErrorText(&error));
            EXPECT_NE(error.value.find(c.output), std::string::npos) << error.value;
        }
    }

    StrObject out;
    // An empty or null URL, or an empty or null page, is refused with kScriptBadArguments.
    EXPECT_EQ(script->ParseInfo(&out, "", "page", 0), Yomiraku::kScriptBadArguments);
    EXPECT_EQ(script->ParseInfo(&out, "http://s/", "", 0), Yomiraku::kScriptBadArguments);
    EXPECT_EQ(script->ParseInfo(&out, nullptr, "page", 0), Yomiraku::kScriptBadArguments);
    EXPECT_EQ(script->ParseVolumes(&out, "http://s/", nullptr, 0), Yomiraku::kScriptBadArguments);
}

TEST(ScriptEntries, MissingEntryFunctions) {
    ScriptHandle script(loadSource("x = 1"));
    ASSERT_TRUE(script);
    StrObject out;
    // Without the entry functions, each call fails with an error that names the missing function.
    EXPECT_EQ(script->ParseInfo(&out, "http://s/", "page", 0), Yomiraku::kScriptFailed);
    StrObject error;
    ASSERT_TRUE(script->GetErrorText(&error));
    EXPECT_EQ(error.value, "Cannot get function 'Yomiraku_ParseInfo'.");
    EXPECT_EQ(script->ParseVolumes(&out, "http://s/", "page", 0), Yomiraku::kScriptFailed);
    EXPECT_TRUE(script->GetErrorText(&error));
    EXPECT_EQ(error.value, "Cannot get function 'Yomiraku_ParseVolumes'.");

    RecordingObserver observer;
    // A missing ParseImages has its own code, kScriptNoParseImages, rather than kScriptFailed.
    EXPECT_EQ(script->ParseImages(&out, "http://s/v/", &observer), Yomiraku::kScriptNoParseImages);
    EXPECT_TRUE(script->LacksParseImages());

    ScriptHandle fresh(loadSource("x = 1"));
    StrObject none;
    // An object that has made no calls has no error text, so GetErrorText returns false.
    EXPECT_FALSE(fresh->GetErrorText(&none));
}

TEST(ScriptEntries, ParseImagesNotifiesAndForgetsTheObserver) {
    // The fixture's Yomiraku_ParseImages is wrapped to add a case that returns an empty list and a
    // case that raises.
    ScriptHandle script(loadHarness(fixture("site.lua") + R"lua(
        local base = Yomiraku_ParseImages
        function Yomiraku_ParseImages(url)
          if url:find("empty") then return {} end
          if url:find("raise") then error("listing failed") end
          return base(url)
        end
    )lua"));
    ASSERT_TRUE(script);
    EXPECT_FALSE(script->LacksParseImages());

    RecordingObserver observer;
    StrObject out;
    ASSERT_EQ(script->ParseImages(&out, "http://comic.test/v/2/", &observer), Yomiraku::kScriptSuccess);
    EXPECT_EQ(out.value, "[{\"ref\":\"http://comic.test/v/2/\",\"url\":\"http://comic.test/v/2/001.jpg\"},"
                         "{\"ref\":\"http://comic.test/v/2/\",\"url\":\"http://comic.test/v/2/002.jpg\"}]");
    // The observer gets the count first, then the cookie, then one URL event per image in order.
    EXPECT_EQ(observer.events,
              (std::vector<std::string>{"count 2", "cookie sid=abc", "URL http://comic.test/v/2/001.jpg",
                                        "URL http://comic.test/v/2/002.jpg"}));

    // Whatever the outcome, the observer is gone from the host table afterwards.
    const struct {
        const char* url;
        int code;
    } outcomes[] = {{"http://comic.test/v/3/", Yomiraku::kScriptSuccess},
                    {"http://comic.test/empty/", Yomiraku::kScriptBadResult},
                    {"http://comic.test/raise/", Yomiraku::kScriptFailed}};
    for (const auto& outcome : outcomes) {
        SCOPED_TRACE(outcome.url);
        EXPECT_EQ(script->ParseImages(&out, outcome.url, &observer), outcome.code);
        // After success, a bad result and a failure alike, ykapi2.Get('Observer') must read nil.
        EXPECT_EQ(run(script.get(), "return ykapi2.Get('Observer')"), "nil");
    }
    // A null observer or an empty URL is refused before the call.
    EXPECT_EQ(script->ParseImages(&out, "http://comic.test/v/2/", nullptr), Yomiraku::kScriptBadArguments);
    EXPECT_EQ(script->ParseImages(&out, "", &observer), Yomiraku::kScriptBadArguments);
}

TEST(ScriptEntries, HooksMustBeEnabledAndDefined) {
    ScriptHandle script(
        loadSource(fixture("site.lua") + "function Yomiraku_Broken() error('hook broke') end"));
    ASSERT_TRUE(script);
    const char* page = "an adult page";
    // A hook cannot be called until EnableHook has named it, even when the function is defined.
    EXPECT_EQ(script->CallHook("Yomiraku_AfterParseVolumes", "http://s/", page, 0),
              Yomiraku::kScriptHookUnavailable);
    EXPECT_TRUE(script->EnableHook("Yomiraku_AfterParseVolumes"));
    // Enabling the same name a second time returns false. Names of undefined functions are still
    // accepted and only report kScriptHookUnavailable when called.
    EXPECT_FALSE(script->EnableHook("Yomiraku_AfterParseVolumes"));
    EXPECT_TRUE(script->EnableHook("Yomiraku_BeforeDownload"));
    EXPECT_TRUE(script->EnableHook("Yomiraku_Undefined"));
    EXPECT_TRUE(script->EnableHook("Yomiraku_Broken"));

    // The fixture's hook gives kScriptHookTrue for the first page and kScriptHookOther for the
    // plain one.
    EXPECT_EQ(script->CallHook("Yomiraku_AfterParseVolumes", "http://s/", page, 0),
              Yomiraku::kScriptHookTrue);
    EXPECT_EQ(script->CallHook("Yomiraku_AfterParseVolumes", "http://s/", "a plain page", 0),
              Yomiraku::kScriptHookOther);
    EXPECT_EQ(script->CallHook("Yomiraku_BeforeDownload", "http://s/", page, 0), Yomiraku::kScriptHookOther);
    EXPECT_EQ(script->CallHook("Yomiraku_Undefined", "http://s/", page, 0), Yomiraku::kScriptHookUnavailable);
    // A hook that raises returns kScriptFailed, and empty arguments are refused as with the entry
    // calls.
    EXPECT_EQ(script->CallHook("Yomiraku_Broken", "http://s/", page, 0), Yomiraku::kScriptFailed);
    EXPECT_EQ(script->CallHook("Yomiraku_AfterParseVolumes", "", page, 0), Yomiraku::kScriptBadArguments);
    EXPECT_EQ(script->CallHook("Yomiraku_AfterParseVolumes", "http://s/", "", 0),
              Yomiraku::kScriptBadArguments);
}

TEST(ScriptVersion, CheckVersionComparesFourComponents) {
    struct Case {
        const char* version; // nil when null
        bool needsNewer;
    };
    const Case cases[] = {
        {"1.1.1.18", true},
        {"1.1.1.17", false},
        {"1.0.9.99", false},
        {"2.0.0.0", true},
        {"1.1.2.0", true},
        {"1.1.1.9", false},
        {"1.1.1.170", true},
        // Not four decimal numbers: this host cannot vouch for the script, so it is refused.
        {"1.1.1", true},
        {"1.1.1.17.1", true},
        {"1.1.x.17", true},
        {"", true},
        {nullptr, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.version != nullptr ? c.version : "nil");
        std::string source = "strAppVersion = '9.9.9.9'\n";
        if (c.version != nullptr) source += std::string("strVersion = '") + c.version + "'\n";
        ScriptHandle script(loadSource(source));
        ASSERT_TRUE(script);
        StrObject out;
        // When a newer host is needed, out receives strAppVersion; otherwise it stays empty. With
        // no strVersion at all, the script is accepted.
        EXPECT_EQ(script->CheckVersion(&out), c.needsNewer);
        EXPECT_EQ(out.value, c.needsNewer ? "9.9.9.9" : "");
    }

    // A numeric strVersion is not accepted as a string. CheckVersion returns false and names the
    // variable in the error text.
    ScriptHandle missing(loadSource("strVersion = 1"));
    StrObject out;
    EXPECT_FALSE(missing->CheckVersion(&out));
    StrObject error;
    ASSERT_TRUE(missing->GetErrorText(&error));
    EXPECT_EQ(error.value, "Cannot get string 'strVersion'.");

    ScriptHandle noExample(loadSource("strExample = ''"));
    // An empty strExample counts as no example.
    EXPECT_FALSE(noExample->GetExample(&out));
}

TEST(ScriptHostTable, SetIntegerAndSetStringReachTheScript) {
    ScriptHandle script(loadHarness());
    ASSERT_TRUE(script);
    EXPECT_EQ(script->SetString("LangID", "zh-CN"), Yomiraku::kScriptSuccess);
    EXPECT_EQ(script->SetString("Title", "Yomiraku"), Yomiraku::kScriptSuccess);
    EXPECT_EQ(script->SetInteger("Window", 77), Yomiraku::kScriptSuccess);
    EXPECT_EQ(run(script.get(), "return ykapi2.Get('LangID')"), "string:zh-CN");
    EXPECT_EQ(run(script.get(), "return ykapi2.Get('Title')"), "string:Yomiraku");
    EXPECT_EQ(run(script.get(), "return ykapi2.Get('Window')"), "number:77");

    // Names are case-sensitive ("langid" is refused), and refused names are neither stored nor
    // readable from the script.
    EXPECT_EQ(script->SetString("Unknown", "x"), Yomiraku::kScriptBadArguments);
    EXPECT_EQ(script->SetInteger("langid", 1), Yomiraku::kScriptBadArguments);
    EXPECT_EQ(script->SetString(nullptr, "x"), Yomiraku::kScriptBadArguments);
    EXPECT_EQ(run(script.get(), "return ykapi2.Get('Unknown')"), "nil");
    EXPECT_EQ(run(script.get(), "return ykapi2.Get('langid')"), "nil");

    // The host table's name is not published, but Object is the script object's own address.
    EXPECT_EQ(run(script.get(), "return ykapi2.Get('Object') ~= nil"), "boolean:true");
    // Scans the globals for "__Yk" followed by eight hex digits. That table's Object field holds
    // the script object's address as an integer, formatted with %d to compare against intptr_t.
    EXPECT_EQ(run(script.get(),
                  "for k, v in pairs(_G) do\n"
                  "  if k:match('^__Yk%x%x%x%x%x%x%x%x$') then return string.format('%d', v.Object) end\n"
                  "end"),
              "string:" + std::to_string(reinterpret_cast<intptr_t>(script.get())));
}

TEST(ScriptHostTable, ScriptsCannotBreakTheHostByRewritingIt) {
    // At load time the script overwrites Object and Observer in the host table and then removes
    // the table from _G.
    ScriptHandle script(loadHarness(R"lua(
        for k, v in pairs(_G) do
          if k:match("^__Yk") then v.Object = 12345; v.Observer = 999; _G[k] = nil end
        end
        function Yomiraku_ParseImages(url)
          ykapi2.Notify("URL", url)
          return { { url = url } }
        end
    )lua"));
    ASSERT_TRUE(script);
    // Set and Get still work after the host table is gone from _G.
    EXPECT_EQ(run(script.get(), "ykapi2.Set('Title', 'still works') return ykapi2.Get('Title')"),
              "string:still works");
    RecordingObserver observer;
    StrObject out;
    EXPECT_EQ(script->ParseImages(&out, "http://s/v/", &observer), Yomiraku::kScriptSuccess);
    // Notify reaches the observer passed to ParseImages, not the 999 the script wrote into the
    // table.
    EXPECT_EQ(observer.events, std::vector<std::string>{"URL http://s/v/"});
}

} // namespace
