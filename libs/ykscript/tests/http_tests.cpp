// HttpGet through the script object's own client against a loopback server.
#include <gtest/gtest.h>

#include <chrono>

#include "test_support.h"

using namespace yktest;

namespace {

TEST(HttpGet, StatusAndBodyCases) {
    LoopbackServer server({{"/page", {200, std::string("<html>\x00\xff", 8)}},
                           {"/empty", {200, ""}},
                           {"/gone", {404, "missing"}},
                           {"/error", {500, "boom"}},
                           {"/cut", {200, "<html>half a page", false, true}}});
    ScriptHandle script(loadHarness());
    ASSERT_TRUE(script);
    const struct {
        std::string url;
        std::string result;
    } cases[] = {
        {server.url("/page"), std::string("string:<html>\x00\xff", 15)}, // raw bytes, no conversion
        {server.url("/empty"), "string:"},
        {server.url("/gone"), "nil"},
        {server.url("/error"), "nil"},
        {server.url("/cut"), "nil"}, // a page cut off midway is no page
        {"http://127.0.0.1:" + std::to_string(closedPort()) + "/x", "nil"}, // refused before any reply
        {"https://127.0.0.1/x", "nil"},                                     // the client cannot make it
        {"", "nil"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(run(script.get(), "return ykapi2.HttpGet('" + c.url + "')"), c.result);
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    }
    EXPECT_EQ(run(script.get(), "return ykapi2.HttpGet({})"), "nil");
    // The object stays usable after failures, and requests go out with the referer when given.
    EXPECT_EQ(
        run(script.get(), "return ykapi2.HttpGet('" + server.url("/empty") + "', 'http://comic.test/ref')"),
        "string:");
    std::vector<std::string> requests = server.requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_NE(requests.back().find("Referer: http://comic.test/ref\r\n"), std::string::npos)
        << requests.back();
    EXPECT_NE(requests.back().find(
                  "User-Agent: Mozilla/5.0 (compatible; MSIE 9.0; Windows NT 6.1; WOW64; Trident/5.0)"),
              std::string::npos)
        << requests.back();
    EXPECT_EQ(requests.front().find("Referer"), std::string::npos);
}

TEST(HttpGet, AServerThatNeverAnswersEndsAfterTheWaitLimit) {
    HostReset reset;
    YkScriptLimits limits{0, 0, 0, 300};
    YkSetScriptLimits(&limits);
    LoopbackServer server({{"/silent", {200, "", true}}, {"/page", {200, "late but fine"}}});
    ScriptHandle script(loadHarness());
    ASSERT_TRUE(script);
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(run(script.get(), "return ykapi2.HttpGet('" + server.url("/silent") + "')"), "nil");
    auto waited = std::chrono::steady_clock::now() - started;
    EXPECT_GE(waited, std::chrono::milliseconds(300));
    EXPECT_LT(waited, std::chrono::seconds(5));
    // The abandoned request still occupies the client's shared worker; later requests get through anyway.
    EXPECT_EQ(run(script.get(), "return ykapi2.HttpGet('" + server.url("/page") + "')"),
              "string:late but fine");
}

} // namespace
