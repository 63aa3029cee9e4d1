// Tests of the HTTP client against loopback servers: the public contract, the exact request on the
// wire, bodies in memory and in files, gzip, redirects, failures, detaching and client teardown.
#include "loopback_server.h"
#include "recorder.h"
#include "zlib_binding.h"

#include "nimbrel/http.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <zlib.h>

using namespace std::chrono_literals;
using Nimbrel::Http;
using yktest::httpResponse;
using yktest::LoopbackServer;
using yktest::Recorder;
using yktest::Reply;

namespace {

// Packs data as one gzip member with a single deflate call; window bits 15 plus 16 ask zlib for
// the gzip wrapper, which the library's inflate, set up with 15 plus 32, detects on its own.
std::string gzip(const std::string& data) {
    z_stream stream{};
    deflateInit2(&stream, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
    // deflateBound is an upper limit for the whole compressed output, and a little slack is added,
    // so one Z_FINISH call can end the stream; total_out then trims the string to what was really
    // written.
    std::string out(deflateBound(&stream, data.size()) + 32, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    deflate(&stream, Z_FINISH);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

// Text that compresses well but is not trivial, long enough to span many decoder steps.
std::string sampleText(size_t size) {
    std::string text;
    for (size_t i = 0; text.size() < size; ++i)
        text += "line " + std::to_string(i * 7919 % 1000) + " of the sample\n";
    text.resize(size);
    return text;
}

std::string readFile(const std::filesystem::path& path) {
    // A file that cannot be opened reads as an empty string, so a missing output file simply fails
    // the comparison instead of throwing.
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Polls a condition for a few seconds at most, so a broken library fails the test instead of hanging it.
bool eventually(const std::function<bool()>& condition) {
    // Five seconds at most, with the condition checked about once a millisecond.
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// A well-formed reply from status, header lines and body, with the connection closed after it.
Reply answer(int status, const std::vector<std::string>& headers, const std::string& body) {
    return Reply{httpResponse(status, headers, body), nullptr, Reply::Then::Close, 0};
}

// The bytes go out exactly as given, so a test can send a malformed, partial or interim head that
// the helper above would not build.
Reply raw(std::string bytes, Reply::Then then = Reply::Then::Close) {
    return Reply{std::move(bytes), nullptr, then, 0};
}

class HttpTest : public ::testing::Test {
protected:
    void SetUp() override {
        // libcurl reads these variables when no proxy is set, and perform sets CURLOPT_PROXY only
        // for a non-empty proxy, so a proxy in the environment would reroute every loopback
        // request.
        for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"})
            unsetenv(name);
        // The default agent that results is checked in GetSendsExactlyTheCallersHeadLines.
        client = NbHttpCreate(""); // an empty agent becomes the library's own
        ASSERT_NE(client, nullptr);
        // The process id and the test name keep the folders of parallel or consecutive tests
        // apart.
        tempDir = std::filesystem::temp_directory_path() /
                  ("nbhttp-" + std::to_string(::getpid()) + "-" +
                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(tempDir);
    }
    void TearDown() override {
        // Some tests destroy the client themselves; NbHttpDestroy then finds a null client and
        // accepts it, as the library test below checks.
        NbHttpDestroy(&client);
        // The switch is one process-wide atomic, so a test that turned zlib off must not leave it
        // off for the next test.
        nbhttp::setZlibDisabledForTesting(false);
        std::filesystem::remove_all(tempDir);
    }

    // Creates, configures and sends one request; returns its id (0 when creation failed).
    int send(Recorder& recorder, const std::string& url,
             const std::function<void(Http::Request*)>& setup = {}, const char* method = "GET",
             int mode = Nimbrel::SharedWorker) {
        // Stays 0 when CreateRequest refuses, and that 0 is what the caller gets back.
        int id = 0;
        Http::Request* request = client->CreateRequest(method, url.c_str(), &recorder, &id);
        if (!request) return 0;
        // Setup runs on the handle before Send hands the request over to a worker.
        if (setup) setup(request);
        // The default mode puts the request on the client's shared worker, behind anything already
        // queued there.
        EXPECT_TRUE(request->Send(mode));
        return id;
    }

    // Runs a request through the shared worker and waits for it: everything queued before it has then
    // made all of its callbacks.
    void drain() {
        // The shared worker takes its queue in order, one request at a time, so once this sentinel
        // is done every request sent earlier to the shared worker has made all of its callbacks;
        // requests on their own threads are not covered.
        LoopbackServer sentinel([](const yktest::ReceivedRequest&) { return answer(200, {}, "ok"); });
        Recorder recorder;
        send(recorder, sentinel.url());
        ASSERT_TRUE(recorder.waitDone());
    }

    Http* client = nullptr;
    std::filesystem::path tempDir;
};

using Events = std::vector<std::string>;

TEST(HttpLibrary, ExportsCreateAndDestroyFromTheSharedLibrary) {
    // NBHTTP_LIBRARY_PATH comes from the build, so the library is loaded as any user of the shared
    // object would load it.
    void* library = dlopen(NBHTTP_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
    auto create = reinterpret_cast<Http* (*)(const char*)>(dlsym(library, "NbHttpCreate"));
    auto destroy = reinterpret_cast<bool (*)(Http**)>(dlsym(library, "NbHttpDestroy"));
    ASSERT_TRUE(create && destroy);
    // An internal function looked up by its mangled name must not be found among the exported
    // symbols.
    EXPECT_EQ(dlsym(library, "_ZN6nbhttp4zlibEv"), nullptr) << "internals must stay hidden";

    Http* client = create("agent");
    ASSERT_NE(client, nullptr);
    // Destroy clears the caller's pointer, so the next call sees a null client.
    EXPECT_TRUE(destroy(&client));
    EXPECT_EQ(client, nullptr);
    EXPECT_TRUE(destroy(&client)) << "a null client is accepted";
    // With no pointer to clear at all, the call fails.
    EXPECT_FALSE(destroy(nullptr));
    dlclose(library);
}

long residentKiB() {
    // VmRSS is the resident set in kB; atol skips the six characters of the label and the spaces
    // after it; -1 when the line is never found.
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return -1;
}

TEST(HttpBuffers, PODBufferResizesExactlyWithoutClearingWhatItAdds) {
    // Allocate takes a size in bytes, resizes the vector to match and returns its data, or null
    // when it refuses.
    Nimbrel::PODBuffer<unsigned char> bytes;
    char* data = bytes.Allocate(5);
    ASSERT_NE(data, nullptr);
    std::memcpy(data, "abcde", 5);
    // Growing from 5 bytes to 100000 may move the storage; the first five bytes must come along.
    ASSERT_NE(bytes.Allocate(100000), nullptr); // regrows: the first bytes move along
    EXPECT_EQ(std::string(bytes.value.begin(), bytes.value.begin() + 5), "abcde");
    // Shrinking keeps the leading bytes, so "abcde" becomes "ab".
    ASSERT_NE(bytes.Allocate(2), nullptr);
    EXPECT_EQ(std::string(bytes.value.begin(), bytes.value.end()), "ab");
    // Zero bytes leaves an empty vector yet still gives a non-null result, so a caller can tell it
    // from a refusal.
    EXPECT_NE(bytes.Allocate(0), nullptr);
    EXPECT_TRUE(bytes.value.empty());
    Nimbrel::PODBuffer<uint32_t> words;
    // 6 bytes is one and a half 4-byte words and is refused; 8 bytes gives exactly 2 words.
    EXPECT_EQ(words.Allocate(6), nullptr) << "not a whole number of elements";
    ASSERT_NE(words.Allocate(8), nullptr);
    EXPECT_EQ(words.value.size(), 2u);

    // The library overwrites every byte it asked for, so a large body must not be cleared first:
    // that would fault in and write the whole block twice.
    constexpr unsigned kLarge = 128u << 20;
    Nimbrel::PODBuffer<unsigned char> large;
    // 128 MiB is requested; the resident set may grow by less than 16 MiB (16 * 1024 KiB), so the
    // new pages must stay untouched until the library writes them, as GetContent's memcpy does.
    long before = residentKiB();
    ASSERT_NE(large.Allocate(kLarge), nullptr);
    EXPECT_LT(residentKiB() - before, 16 * 1024);
    EXPECT_EQ(large.value.size(), kLarge);
}

// Each case states whether CreateRequest hands out a request; a null id pointer is accepted too.
TEST_F(HttpTest, CreateRequestChecksItsArguments) {
    Recorder recorder;
    struct Case {
        const char* method;
        const char* url;
        // Whether the recorder or a null observer is passed.
        bool observer;
        bool created;
    } cases[] = {
        {"GET", "http://127.0.0.1/", true, true},
        {"get", "HTTP://Example.com", true, true},
        {"DELETE", "http://a", true, true}, // stored; simply not carried out
        {"GET", "https://127.0.0.1/", true, false},
        {"GET", "http://", true, false},
        {"GET", "HtTp://", true, false},
        {"GET", "ftp://127.0.0.1/", true, false},
        {"GET", "127.0.0.1/", true, false},
        {"GET", "", true, false},
        {"GET", nullptr, true, false},
        {"", "http://a/", true, false},
        {nullptr, "http://a/", true, false},
        {"GET", "http://a/", false, false},
    };
    for (const Case& c : cases) {
        Http::Request* request =
            client->CreateRequest(c.method, c.url, c.observer ? &recorder : nullptr, nullptr);
        EXPECT_EQ(request != nullptr, c.created)
            << (c.method ? c.method : "(null)") << " " << (c.url ? c.url : "(null)");
        // 99 is no mode, so the request ends here without being sent.
        if (request) request->Send(99); // destroys it unsent
    }
}

TEST_F(HttpTest, IdsCountUpFromTheMillisecondClockAndCancelOnlyLiveOnes) {
    // The steady clock in milliseconds since its epoch, masked to 32 bits below, is where the
    // client's id counter is expected to start.
    Recorder recorder;
    auto sinceBoot = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::steady_clock::now().time_since_epoch())
                         .count();
    int first = 0, second = 0;
    Http::Request* a = client->CreateRequest("GET", "http://a/", &recorder, &first);
    Http::Request* b = client->CreateRequest("GET", "http://a/", &recorder, &second);
    ASSERT_TRUE(a && b);
    // Ids are compared as unsigned 32-bit values, so a counter that has passed INT_MAX still
    // counts up by exactly one.
    EXPECT_EQ(static_cast<uint32_t>(second), static_cast<uint32_t>(first) + 1);
    // The client was created moments ago, so its counter started close to the clock.
    EXPECT_LE(std::llabs(static_cast<long long>(static_cast<uint32_t>(first)) - (sinceBoot & 0xffffffffLL)),
              5000);

    // An id never handed out is not found.
    EXPECT_FALSE(client->CancelRequest(second + 1000));
    // Cancelling detaches the request and sets its id to 0, so the same id is not found a second
    // time.
    EXPECT_TRUE(client->CancelRequest(first));
    EXPECT_FALSE(client->CancelRequest(first)) << "a detached request has no id any more";
    // A detached request no longer sends.
    EXPECT_FALSE(a->Send(2));
    // Mode -1 is refused and, as the message below says, ends the request, so its id is gone too.
    EXPECT_FALSE(b->Send(-1));
    EXPECT_FALSE(client->CancelRequest(second)) << "Send with a bad mode destroys the request";
}

TEST_F(HttpTest, RequestSetupAnswersMisuse) {
    Recorder recorder;
    // Port 9 and a path with a query; nothing is sent here, only the setup calls are checked.
    Http::Request* request = client->CreateRequest("POST", "http://127.0.0.1:9/p?q", &recorder, nullptr);
    ASSERT_NE(request, nullptr);
    // Three options, matching the three flags each RequestState holds; option 3 is out of range.
    for (unsigned option : {0u, 1u, 2u})
        EXPECT_TRUE(request->SetOption(option, true));
    EXPECT_FALSE(request->SetOption(3, true));
    // Null data or a zero length is refused, so a body set this way always has at least one byte.
    EXPECT_FALSE(request->SetPostData(nullptr, 4));
    EXPECT_FALSE(request->SetPostData("x", 0));
    EXPECT_TRUE(request->SetPostData("x", 1));
    EXPECT_FALSE(request->SetOutputFile(nullptr));
    EXPECT_FALSE(request->SetOutputFile(""));
    // An existing folder cannot become the file, but a path in a missing folder is accepted here
    // and fails only when the body would start, as
    // OutputFileThatCannotBeCreatedIsReportedBeforeAnyBody shows.
    EXPECT_FALSE(request->SetOutputFile(tempDir.c_str())) << "an existing folder";
    EXPECT_TRUE(request->SetOutputFile((tempDir / "missing" / "f.bin").c_str()));
    EXPECT_FALSE(request->SetHeader(nullptr, "v"));
    EXPECT_FALSE(request->SetHeader("", "v"));
    EXPECT_FALSE(request->SetHeader("X-A", nullptr));
    // CR or LF in the value or the name, or a colon in the name, would let one header add lines of
    // its own to the head, so each is refused.
    EXPECT_FALSE(request->SetHeader("X-A", "v\r\nX-Forged: 1"));
    EXPECT_FALSE(request->SetHeader("X-A\nB", "v"));
    EXPECT_FALSE(request->SetHeader("X-A: v", "w"));
    // An empty value is allowed; runChain sends it as "name;", which libcurl turns into a header
    // with an empty value.
    EXPECT_TRUE(request->SetHeader("X-A", ""));
    EXPECT_EQ(request->GetParam(), 0);
    EXPECT_TRUE(request->SetParam(-7));
    EXPECT_EQ(request->GetParam(), -7);
    // GetUrl copies the URL as given, port and query included.
    Nimbrel::StringBuffer<char> url;
    EXPECT_TRUE(request->GetUrl(&url));
    EXPECT_EQ(url.value, "http://127.0.0.1:9/p?q");
    // Send with mode 2 is expected to fail here as well.
    EXPECT_FALSE(request->Send(2));
}

TEST_F(HttpTest, GetSendsExactlyTheCallersHeadLines) {
    // Every exchange gets 200 "ok"; only the request head matters.
    LoopbackServer server([](const yktest::ReceivedRequest&) { return answer(200, {}, "ok"); });
    Recorder recorder;
    // CURLOPT_PATH_AS_IS keeps the target as written, "%20" included.
    send(recorder, server.url("/path/x?q=1&r=%20"), [](Http::Request* r) {
        r->SetHeader("referer", "http://site/a");
        r->SetHeader("x-token", "first");
        r->SetHeader("Cookie", "a=1; b=2");
        r->SetHeader("X-TOKEN", "second"); // replaces the value, keeps the first spelling and place
        r->SetHeader("X-Empty", "");
    });
    ASSERT_TRUE(recorder.waitDone());
    ASSERT_EQ(server.requests().size(), 1u);
    // The order on the wire: Host and User-Agent from libcurl, the caller's lines in first-set
    // order, then Accept-Encoding; no Accept, Expect or Content-Type line, since runChain blanks
    // each one the caller did not set.
    EXPECT_EQ(server.requests()[0].head, "GET /path/x?q=1&r=%20 HTTP/1.1\r\n"
                                         "Host: 127.0.0.1:" +
                                             std::to_string(server.port()) +
                                             "\r\n"
                                             "User-Agent: Nimbrel HTTP Client\r\n"
                                             "referer: http://site/a\r\n"
                                             "x-token: second\r\n"
                                             "Cookie: a=1; b=2\r\n"
                                             "X-Empty:\r\n"
                                             "Accept-Encoding: gzip,deflate\r\n"
                                             "\r\n");
}

TEST_F(HttpTest, RequestsOwnUserAgentReplacesTheClients) {
    LoopbackServer server([](const yktest::ReceivedRequest&) { return answer(200, {}, "ok"); });
    Recorder recorder;
    send(recorder, server.url(), [](Http::Request* r) {
        r->SetOption(Nimbrel::AcceptGzip, false);
        // A caller's header of that name, in any case, takes the place of the agent libcurl would
        // send from CURLOPT_USERAGENT.
        r->SetHeader("user-agent", "Custom/1.0");
    });
    ASSERT_TRUE(recorder.waitDone());
    // With gzip off, only Host and the caller's user-agent remain.
    EXPECT_EQ(server.requests().at(0).head,
              "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
                  "\r\nuser-agent: Custom/1.0\r\n\r\n");
}

TEST_F(HttpTest, PostSendsTheBodyWithItsLengthOnly) {
    LoopbackServer server([](const yktest::ReceivedRequest&) { return answer(200, {}, "ok"); });
    // A second client with its own agent; it is destroyed below, since TearDown handles only the
    // fixture's client.
    Nimbrel::Http* named = NbHttpCreate("Mozilla/5.0 (compatible)");
    Recorder recorder;
    // Eight bytes with a NUL inside: "a=1&b=" is six, then NUL and x; sizeof minus 1 drops the
    // literal's terminator.
    const char body[] = "a=1&b=\0x";
    // Lower-case "post" is matched without regard to case.
    Http::Request* request = named->CreateRequest("post", server.url("/form").c_str(), &recorder, nullptr);
    request->SetOption(Nimbrel::AcceptGzip, false);
    request->SetHeader("Content-Type", "application/x-www-form-urlencoded");
    request->SetPostData(body, sizeof(body) - 1);
    // OwnThread runs this request on a new thread that ends after it.
    ASSERT_TRUE(request->Send(Nimbrel::OwnThread));
    ASSERT_TRUE(recorder.waitDone());
    NbHttpDestroy(&named);
    ASSERT_EQ(server.requests().size(), 1u);
    // Content-Length 8 comes from CURLOPT_POSTFIELDSIZE_LARGE, so the NUL does not cut the body
    // short; no Expect line appears because runChain blanks it.
    EXPECT_EQ(server.requests()[0].head, "POST /form HTTP/1.1\r\n"
                                         "Host: 127.0.0.1:" +
                                             std::to_string(server.port()) +
                                             "\r\n"
                                             "User-Agent: Mozilla/5.0 (compatible)\r\n"
                                             "Content-Type: application/x-www-form-urlencoded\r\n"
                                             "Content-Length: 8\r\n"
                                             "\r\n");
    EXPECT_EQ(server.requests()[0].body, std::string(body, sizeof(body) - 1));
}

TEST_F(HttpTest, GzipIsOfferedOnlyWhenOnAndZlibPresent) {
    LoopbackServer server([](const yktest::ReceivedRequest&) { return answer(200, {}, "ok"); });
    struct Case {
        bool option;
        bool zlibPresent;
        bool offered;
    } cases[] = {{true, true, true}, {false, true, false}, {true, false, false}};
    for (const Case& c : cases) {
        // Disabling makes zlib() return null, which runChain checks before offering gzip.
        nbhttp::setZlibDisabledForTesting(!c.zlibPresent);
        Recorder recorder;
        send(recorder, server.url(), [&](Http::Request* r) { r->SetOption(Nimbrel::AcceptGzip, c.option); });
        ASSERT_TRUE(recorder.waitDone());
        // The server keeps every request it got, so back() is this case's.
        EXPECT_EQ(server.requests().back().head.find("Accept-Encoding: gzip,deflate\r\n") !=
                      std::string::npos,
                  c.offered);
    }
}

TEST_F(HttpTest, UrlWithPortAndNoPathAsksForTheRoot) {
    LoopbackServer server([](const yktest::ReceivedRequest&) { return answer(200, {}, "ok"); });
    Recorder recorder;
    // A URL with a port and no path; libcurl asks for "/".
    send(recorder, "http://127.0.0.1:" + std::to_string(server.port()));
    ASSERT_TRUE(recorder.waitDone());
    EXPECT_EQ(server.requests().at(0).target, "/");
}

TEST_F(HttpTest, BodyInMemoryWithHeadAndUrls) {
    const std::string body = sampleText(300000);
    LoopbackServer server([&](const yktest::ReceivedRequest&) {
        // X-One ends with a bare LF; onHeaderLine strips the trailing CR and LF of each line and
        // appends CRLF, so the head recorded below has CRLF everywhere.
        return raw("HTTP/1.1 200 OK\r\nX-One: 1\nContent-Length: " + std::to_string(body.size()) +
                   "\r\n\r\n" + body);
    });
    Recorder recorder;
    int id = send(recorder, server.url("/page"), [](Http::Request* r) {
        r->SetParam(42);
        // NotifyData makes onBody call OnData after each block the sink accepted.
        r->SetOption(Nimbrel::NotifyData, true);
    });
    ASSERT_TRUE(recorder.waitDone());
    EXPECT_EQ(recorder.events(), (Events{"response:200", "complete"}));
    EXPECT_EQ(recorder.content, body);
    EXPECT_TRUE(recorder.hasContent);
    EXPECT_EQ(recorder.completeFile, "(null)");
    // GetContent returns false when the caller's buffer refuses to allocate.
    EXPECT_TRUE(recorder.refusedCopyFailed) << "a buffer that cannot grow fails the copy";
    EXPECT_EQ(recorder.headers, "HTTP/1.1 200 OK\r\nX-One: 1\r\nContent-Length: 300000\r\n\r\n");
    EXPECT_EQ(recorder.url, server.url("/page"));
    // With no redirect the effective URL is the first one.
    EXPECT_EQ(recorder.effectiveUrl, server.url("/page"));
    EXPECT_EQ(recorder.requestId, id);
    EXPECT_EQ(recorder.param, 42);
    EXPECT_GE(recorder.dataCalls, 1u);
    // Without gzip the OnData lengths add up to the body size, 300000 bytes.
    EXPECT_EQ(recorder.dataBytes, body.size());
    // Callbacks run on the worker thread, never on the caller's.
    EXPECT_NE(recorder.callbackThread, std::this_thread::get_id());
}

TEST_F(HttpTest, EmptyBodyCompletesWithoutContent) {
    // A 204 with an empty body.
    LoopbackServer server([](const yktest::ReceivedRequest&) { return answer(204, {}, ""); });
    Recorder recorder;
    send(recorder, server.url());
    ASSERT_TRUE(recorder.waitDone());
    EXPECT_EQ(recorder.events(), (Events{"response:204", "complete"}));
    // GetContent refuses an empty body, yet the request still completes.
    EXPECT_FALSE(recorder.hasContent);
}

TEST_F(HttpTest, BodyIntoFile) {
    const std::string body = sampleText(200000);
    LoopbackServer server([&](const yktest::ReceivedRequest&) { return answer(200, {}, body); });
    const std::string path = (tempDir / "out.bin").string();
    { std::ofstream(path) << std::string(500000, 'x'); } // an older, longer file is truncated
    Recorder recorder;
    // Note the output file may already exist; the sink is expected to replace it.
    send(recorder, server.url(), [&](Http::Request* r) { r->SetOutputFile(path.c_str()); });
    ASSERT_TRUE(recorder.waitDone());
    EXPECT_EQ(recorder.events(), (Events{"response:200", "complete"}));
    // OnComplete gets the output path as its file name.
    EXPECT_EQ(recorder.completeFile, path);
    EXPECT_FALSE(recorder.hasContent) << "GetContent is false with an output file";
    // Only the 200000 new bytes remain of the 500000 old ones.
    EXPECT_EQ(readFile(path), body);
}

TEST_F(HttpTest, OutputFileThatCannotBeCreatedIsReportedBeforeAnyBody) {
    LoopbackServer server([](const yktest::ReceivedRequest&) { return answer(200, {}, "body"); });
    Recorder recorder;
    send(recorder, server.url(), [&](Http::Request* r) {
        r->SetOption(Nimbrel::NotifyData, true);
        // Accepted here: the folder is only needed once the head has arrived.
        EXPECT_TRUE(r->SetOutputFile((tempDir / "no-such-folder" / "f").c_str()));
    });
    ASSERT_TRUE(recorder.waitDone());
    // makeFileSink fails in onHeadComplete, after OnResponse accepted the body and before the body
    // phase, so OnResponseError follows and onBody writes nothing.
    EXPECT_EQ(recorder.events(), (Events{"response:200", "response-error:2"}));
    EXPECT_EQ(recorder.dataCalls, 0u);
}

TEST_F(HttpTest, GzipBodiesAreDecodedInMemoryAndIntoFiles) {
    const std::string text = sampleText(700000);
    const std::string packed = gzip(text);
    // "GZip" still matches, since onHeadComplete compares the encoding without regard to case.
    LoopbackServer server(
        [&](const yktest::ReceivedRequest&) { return answer(200, {"Content-Encoding: GZip"}, packed); });
    Recorder inMemory;
    send(inMemory, server.url());
    ASSERT_TRUE(inMemory.waitDone());
    EXPECT_EQ(inMemory.events(), (Events{"response:200", "complete"}));
    // The memory sink decodes all 700000 bytes of text.
    EXPECT_EQ(inMemory.content, text);

    const std::string path = (tempDir / "decoded.txt").string();
    Recorder intoFile;
    send(intoFile, server.url(), [&](Http::Request* r) { r->SetOutputFile(path.c_str()); });
    ASSERT_TRUE(intoFile.waitDone());
    EXPECT_EQ(intoFile.events(), (Events{"response:200", "complete"}));
    // The file sink decodes the same stream to the same text.
    EXPECT_EQ(readFile(path), text);
}

TEST_F(HttpTest, GzipIsLeftAloneWhenNotAskedForOrNotGzip) {
    const std::string packed = gzip("hello");
    // deflate and br are never decoded, even though deflate is offered; gzip stays packed when the
    // option is off or zlib is missing.
    struct Case {
        const char* encoding;
        bool acceptGzip;
        bool zlibPresent;
    } cases[] = {{"deflate", true, true}, {"br", true, true}, {"gzip", false, true}, {"gzip", true, false}};
    for (const Case& c : cases) {
        LoopbackServer server([&](const yktest::ReceivedRequest&) {
            return answer(200, {std::string("Content-Encoding: ") + c.encoding}, packed);
        });
        nbhttp::setZlibDisabledForTesting(!c.zlibPresent);
        Recorder recorder;
        send(recorder, server.url(),
             [&](Http::Request* r) { r->SetOption(Nimbrel::AcceptGzip, c.acceptGzip); });
        ASSERT_TRUE(recorder.waitDone());
        // The body arrives exactly as packed.
        EXPECT_EQ(recorder.content, packed) << c.encoding << c.acceptGzip << c.zlibPresent;
    }
}

TEST_F(HttpTest, MalformedGzipBodies) {
    const std::string good = gzip(sampleText(50000));
    // The last four bytes of a gzip member hold the decoded size; these two cases overwrite them
    // with zeros and with all ones.
    std::string zeroSize = good;
    zeroSize.replace(zeroSize.size() - 4, 4, std::string(4, '\0'));
    std::string hugeSize = good;
    hugeSize.replace(hugeSize.size() - 4, 4, "\xff\xff\xff\xff");
    std::string corrupt = good;
    // Flipping two bytes in the middle with 0x55 breaks the deflate data while keeping the length.
    corrupt[good.size() / 2] ^= 0x55;
    corrupt[good.size() / 2 + 1] ^= 0x55;
    struct Case {
        const char* name;
        std::string body;
        // The events expected with the body in memory and with it written into a file.
        Events memory;
        Events file;
    } cases[] = {
        {"trailer size 0", zeroSize, {"response:200", "complete"}, {"response:200", "response-error:5"}},
        {"shorter than a trailer",
         "\x1f\x8b",
         {"response:200", "response-error:5"},
         {"response:200", "response-error:5"}},
        // The file decoder has zlib check the trailer, so a wrong size fails there too.
        {"trailer size beyond deflate",
         hugeSize,
         {"response:200", "response-error:5"},
         {"response:200", "response-error:5"}},
        {"corrupt stream",
         corrupt,
         {"response:200", "response-error:5"},
         {"response:200", "response-error:5"}},
        {"cut short",
         good.substr(0, good.size() / 2),
         {"response:200", "response-error:5"},
         {"response:200", "response-error:5"}},
        {"not gzip at all",
         "plain text that is long enough",
         {"response:200", "response-error:5"},
         {"response:200", "response-error:5"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackServer server(
            [&](const yktest::ReceivedRequest&) { return answer(200, {"Content-Encoding: gzip"}, c.body); });
        Recorder inMemory;
        send(inMemory, server.url());
        ASSERT_TRUE(inMemory.waitDone());
        EXPECT_EQ(inMemory.events(), c.memory);
        // No case hands over content in memory, not even the trailer-size-0 one that completes.
        EXPECT_FALSE(inMemory.hasContent);

        Recorder intoFile;
        // One path for every case; each run writes it anew.
        const std::string path = (tempDir / "gz.out").string();
        send(intoFile, server.url(), [&](Http::Request* r) { r->SetOutputFile(path.c_str()); });
        ASSERT_TRUE(intoFile.waitDone());
        EXPECT_EQ(intoFile.events(), c.file);
    }
}

TEST_F(HttpTest, GzipFileBlockEndingOnAFullDecoderStepIsNotAnError) {
    // One stored deflate block of three decoder steps: the first network block ends exactly where its
    // decoded bytes fill the last step, and the trailer arrives apart from it.
    const std::string text = sampleText(3 * 4096);
    std::string packed("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10);
    // 3 * 4096 = 12288 bytes, which fits the 16-bit length of one stored block.
    const uint16_t length = static_cast<uint16_t>(text.size());
    packed += '\x01'; // final block, stored
    // The length and its ones' complement, each written low byte first.
    for (uint16_t half : {length, static_cast<uint16_t>(~length)}) {
        packed += static_cast<char>(half & 0xff);
        packed += static_cast<char>(half >> 8);
    }
    packed += text;
    std::string trailer;
    // The trailer: the CRC-32 of the text, then its size, each as four bytes low byte first.
    for (uint32_t word : {static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(text.data()),
                                                      static_cast<uInt>(text.size()))),
                          static_cast<uint32_t>(text.size())})
        for (int shift = 0; shift < 32; shift += 8)
            trailer += static_cast<char>(word >> shift & 0xff);
    // Shared so the reply can send it as a second part, after the pause set below.
    auto rest = std::make_shared<const std::string>(trailer);
    LoopbackServer server([&](const yktest::ReceivedRequest&) {
        // Content-Length covers both parts, so libcurl waits across the gap for the trailer
        // instead of ending the body early.
        Reply reply{"HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " +
                        std::to_string(packed.size() + trailer.size()) + "\r\n\r\n" + packed,
                    rest, Reply::Then::Close, 0};
        // 100 ms between the first part and the trailer keeps them in separate receive blocks.
        reply.pauseMs = 100;
        return reply;
    });
    const std::string path = (tempDir / "stored.txt").string();
    Recorder recorder;
    send(recorder, server.url(), [&](Http::Request* r) { r->SetOutputFile(path.c_str()); });
    ASSERT_TRUE(recorder.waitDone());
    EXPECT_EQ(recorder.events(), (Events{"response:200", "complete"}));
    EXPECT_EQ(readFile(path), text);
}

TEST_F(HttpTest, RedirectsOfGetAreFollowedUnderOneId) {
    // /a/start -> absolute /b/next -> relative "final", which resolves against the first URL (/a/).
    std::string base;
    // Only the two redirecting targets get 3xx; any other target is echoed back in a 200 body.
    LoopbackServer server([&](const yktest::ReceivedRequest& r) {
        if (r.target == "/a/start") return answer(301, {"Location: " + base + "/b/next"}, "moved");
        // "final?x=1 2" is relative and has a space: combineUrl resolves it against firstUrl,
        // /a/start, not against /b/next, and turns the space into %20.
        if (r.target == "/b/next") return answer(302, {"Location: final?x=1 2"}, "");
        return answer(200, {}, "arrived " + r.target);
    });
    // base is the server's root, so the first Location is absolute.
    base = server.url("");
    Recorder recorder;
    int id = send(recorder, server.url("/a/start"), [](Http::Request* r) {
        r->SetParam(9);
        r->SetHeader("Referer", "http://r/");
    });
    ASSERT_TRUE(recorder.waitDone());
    EXPECT_EQ(recorder.events(), (Events{"response:200", "complete"}));
    // The final target shows both the /a/ base and the encoded space.
    EXPECT_EQ(recorder.content, "arrived /a/final?x=1%202");
    // url keeps the first URL while the effective URL follows each redirect.
    EXPECT_EQ(recorder.url, server.url("/a/start"));
    EXPECT_EQ(recorder.effectiveUrl, server.url("/a/final?x=1%202"));
    EXPECT_EQ(recorder.requestId, id);
    EXPECT_EQ(recorder.param, 9);
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 3u);
    // runChain builds the header list once per request and passes it to every exchange, so the
    // caller's Referer goes along with each redirect.
    for (auto& request : requests)
        EXPECT_NE(request.head.find("Referer: http://r/\r\n"), std::string::npos);
}

TEST_F(HttpTest, RedirectsThatAreDelivered) {
    struct Case {
        const char* name;
        const char* method;
        int status;
        bool follow;
        std::vector<std::string> headers;
    } cases[] = {
        {"POST gets its 302", "POST", 302, true, {"Location: /elsewhere"}},
        {"option off", "GET", 301, false, {"Location: /elsewhere"}},
        {"303 is not followed", "GET", 303, true, {"Location: /elsewhere"}},
        {"307 is not followed", "GET", 307, true, {"Location: /elsewhere"}},
        {"no Location", "GET", 302, true, {}},
    };
    // In each case onHeadComplete does not redirect: only 301 and 302 on a GET with FollowRedirect
    // on are followed, and only with a Location that combineUrl resolves; otherwise the redirect
    // answer itself is delivered and completes.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackServer server(
            [&](const yktest::ReceivedRequest&) { return answer(c.status, c.headers, "x"); });
        Recorder recorder;
        send(
            recorder, server.url("/start"),
            [&](Http::Request* r) { r->SetOption(Nimbrel::FollowRedirect, c.follow); }, c.method);
        ASSERT_TRUE(recorder.waitDone());
        EXPECT_EQ(recorder.events(), (Events{"response:" + std::to_string(c.status), "complete"}));
        EXPECT_EQ(server.requests().size(), 1u);
    }
}

TEST_F(HttpTest, RedirectLoopEndsWithAnError) {
    // /a and /b point at each other without end.
    LoopbackServer server([](const yktest::ReceivedRequest& r) {
        return answer(302, {r.target == "/a" ? "Location: /b" : "Location: /a"}, "");
    });
    Recorder recorder;
    send(recorder, server.url("/a"), [](Http::Request* r) { r->SetParam(5); });
    ASSERT_TRUE(recorder.waitDone());
    // redirects is 0 for the first request; the 21st answer arrives with redirects at
    // kMaxRedirects, 20, and runChain reports one request error instead of following.
    EXPECT_EQ(recorder.events(), (Events{"request-error:3"}));
    EXPECT_EQ(recorder.errorParam, 5);
    // OnRequestError gets the RequestState, whose setters all return false.
    EXPECT_TRUE(recorder.readOnlyRefused);
    EXPECT_EQ(server.requests().size(), 21u) << "the first request and 20 redirects";
}

TEST_F(HttpTest, RedirectToAnotherSchemeCannotConnect) {
    // combineUrl accepts https; the next pass of runChain finds the URL is not http and reports a
    // connect error before any exchange.
    LoopbackServer server([](const yktest::ReceivedRequest&) {
        return answer(301, {"Location: https://127.0.0.1/secure"}, "");
    });
    Recorder recorder;
    send(recorder, server.url("/plain"));
    ASSERT_TRUE(recorder.waitDone());
    EXPECT_EQ(recorder.events(), (Events{"request-error:0"}));
    // The error's URL is the redirect target, because state.url was updated before that check.
    EXPECT_EQ(recorder.errorUrl, "https://127.0.0.1/secure");
}

TEST_F(HttpTest, FailuresBeforeTheHead) {
    LoopbackServer closes([](const yktest::ReceivedRequest&) { return raw(""); });
    // The head never reaches its blank line, so the phase stays Head and the curl result alone
    // picks the code.
    LoopbackServer halfHead(
        [](const yktest::ReceivedRequest&) { return raw("HTTP/1.1 200 OK\r\nContent-"); });
    LoopbackServer garbage([](const yktest::ReceivedRequest&) { return raw("SPEAK FRIEND\r\n\r\n"); });
    // Expected codes: nothing listening is a connect failure; a close without reply, a cut head or
    // a reply that is not HTTP falls to the default in requestErrorFor; a space in the host ends
    // in OpenFailed, whether perform fails or libcurl reports a malformed URL.
    struct Case {
        const char* name;
        std::string url;
        // The code OnRequestError must report for this case.
        int code;
    } cases[] = {
        {"nothing listens", "http://127.0.0.1:" + std::to_string(yktest::unusedPort()) + "/", 0},
        {"closed without a reply", closes.url(), 3},
        {"head cut off", halfHead.url(), 3},
        {"not HTTP", garbage.url(), 3},
        {"URL curl refuses", "http://exa mple/", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Recorder recorder;
        send(recorder, c.url, [](Http::Request* r) { r->SetParam(3); });
        ASSERT_TRUE(recorder.waitDone());
        EXPECT_EQ(recorder.events(), (Events{"request-error:" + std::to_string(c.code)}));
        // The error's URL is the one requested, since no redirect happened.
        EXPECT_EQ(recorder.errorUrl, c.url);
        EXPECT_EQ(recorder.errorParam, 3);
    }
}

TEST_F(HttpTest, BodyCutShortGivesReadErrorThenThePartialBody) {
    // Content-Length 100, but only 10 bytes come before the close.
    LoopbackServer truncated([](const yktest::ReceivedRequest&) {
        return raw("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789");
    });
    // "zz" is not a hex chunk size, so the body breaks after "abcde".
    LoopbackServer badChunk([](const yktest::ReceivedRequest&) {
        return raw("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nabcde\r\nzz\r\n");
    });
    for (auto* server : {&truncated, &badChunk}) {
        const std::string expected = server == &truncated ? "0123456789" : "abcde";
        Recorder inMemory;
        send(inMemory, server->url(), [](Http::Request* r) { r->SetOption(Nimbrel::NotifyData, true); });
        ASSERT_TRUE(inMemory.waitDone());
        // runChain reports ReadFailed for the curl error, then still finishes the sink and
        // completes with what arrived.
        EXPECT_EQ(inMemory.events(), (Events{"response:200", "request-error:4", "complete"}));
        EXPECT_EQ(inMemory.content, expected);
        EXPECT_EQ(inMemory.dataBytes, expected.size());

        const std::string path = (tempDir / "partial").string();
        Recorder intoFile;
        send(intoFile, server->url(), [&](Http::Request* r) { r->SetOutputFile(path.c_str()); });
        ASSERT_TRUE(intoFile.waitDone());
        EXPECT_EQ(intoFile.events(), (Events{"response:200", "request-error:4", "complete"}));
        // The file holds the same partial body.
        EXPECT_EQ(readFile(path), expected);
    }
}

TEST_F(HttpTest, InterimResponsesAreNotReported) {
    // A 100 Continue head comes before the real one.
    LoopbackServer server([](const yktest::ReceivedRequest&) {
        return raw("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    });
    Recorder recorder;
    send(recorder, server.url());
    ASSERT_TRUE(recorder.waitDone());
    EXPECT_EQ(recorder.events(), (Events{"response:200", "complete"}));
    // onHeaderLine clears the head at each status line and again when a 1xx head ends, so only the
    // final head is kept and only it reaches OnResponse.
    EXPECT_EQ(recorder.headers, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n");
}

TEST_F(HttpTest, DroppedResponseAndOtherMethodsMakeNoFurtherCallbacks) {
    LoopbackServer server([](const yktest::ReceivedRequest&) { return answer(404, {}, "missing"); });
    // The events show only the response and no file is made, which onHeadComplete yields only when
    // OnResponse returns false: the exchange is dropped before any sink is created.
    Recorder dropping(false);
    const auto unwritten = tempDir / "never-created";
    send(dropping, server.url(), [&](Http::Request* r) { r->SetOutputFile(unwritten.c_str()); });
    Recorder otherMethod;
    // runChain returns at once for a method other than GET or POST, making no callback.
    send(otherMethod, server.url(), {}, "PUT");
    drain();
    EXPECT_EQ(dropping.events(), (Events{"response:404"}));
    EXPECT_FALSE(std::filesystem::exists(unwritten)) << "the file is created only when a body is wanted";
    EXPECT_TRUE(otherMethod.events().empty());
    EXPECT_EQ(server.requests().size(), 1u) << "a PUT is never sent";
}

TEST_F(HttpTest, ExceptionFromAnObserverDropsTheResponseOnly) {
    LoopbackServer server([](const yktest::ReceivedRequest&) { return answer(200, {}, "ok"); });
    struct Throwing : Recorder {
        bool OnResponse(Http::Response* response) override {
            Recorder::OnResponse(response);
            // notify catches the exception and returns the bool default, false, so the response
            // counts as declined.
            throw std::runtime_error("caller's fault");
        }
        void OnComplete(Http::Response* response, const char* file) override {
            Recorder::OnComplete(response, file);
        }
    } throwing;
    send(throwing, server.url());
    drain();
    // Neither complete nor an error follows the declined response.
    EXPECT_EQ(throwing.events(), Events{"response:200"});
}

TEST_F(HttpTest, SharedWorkerReusesItsConnection) {
    // KeepAlive leaves the connection open after each reply.
    LoopbackServer server([](const yktest::ReceivedRequest&) {
        return Reply{httpResponse(200, {}, "ok"), nullptr, Reply::Then::KeepAlive, 0};
    });
    for (int i = 0; i < 3; ++i) {
        Recorder recorder;
        send(recorder, server.url("/" + std::to_string(i)));
        ASSERT_TRUE(recorder.waitDone());
    }
    // perform makes a fresh easy handle for every exchange, but the connection cache lives in the
    // worker's multi handle, so all three requests share one connection.
    EXPECT_EQ(server.connections(), 1);
}

TEST_F(HttpTest, SharedWorkerRunsOneRequestAtATimeAndOwnThreadsDoNot) {
    // This server never answers, so a request to it blocks the shared worker.
    LoopbackServer silent([](const yktest::ReceivedRequest&) { return raw("", Reply::Then::Hang); });
    LoopbackServer good([](const yktest::ReceivedRequest&) { return answer(200, {}, "ok"); });
    Recorder stuck, queued, ownThread;
    send(stuck, silent.url());
    send(queued, good.url());
    // An own thread is not queued behind the stuck shared worker.
    send(ownThread, good.url(), {}, "GET", Nimbrel::OwnThread);
    ASSERT_TRUE(ownThread.waitDone());
    // Waits until the stuck transfer has reached the server, so it is running when the client is
    // destroyed.
    ASSERT_TRUE(silent.waitForRequests(1, 5000));
    EXPECT_FALSE(queued.waitDone(200)) << "queued behind a server that never answers";

    // Destroying the client aborts the stuck transfer at once and drops the queued request unrun.
    auto start = std::chrono::steady_clock::now();
    NbHttpDestroy(&client);
    // Worker::stop calls curl_multi_wakeup, so destruction does not sit out the 1000 ms poll or
    // wait on the server.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    // runChain checks closing() after the transfer and leaves without any callback.
    EXPECT_TRUE(stuck.events().empty());
    EXPECT_TRUE(queued.events().empty());
    // Only the own thread's request was sent; the queued one was dropped unrun.
    EXPECT_EQ(good.requests().size(), 1u);
}

TEST_F(HttpTest, DestroyingMidBodyAbortsOwnThreadsToo) {
    // 64 MiB, far more than can arrive before the client is destroyed.
    auto big = std::make_shared<const std::string>(64 << 20, 'b');
    LoopbackServer server([&](const yktest::ReceivedRequest&) {
        return Reply{"HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(big->size()) + "\r\n\r\n", big,
                     Reply::Then::Close, 0};
    });
    struct Slow : Recorder {
        // Slow's OnData does not call the Recorder, so it counts its blocks itself.
        std::atomic<int> blocks{0};
        void OnData(Http::Response*, unsigned) override {
            ++blocks;
            // A 1 ms sleep per block keeps both transfers running for a long time.
            std::this_thread::sleep_for(1ms);
        }
    } shared, own;
    for (auto* recorder : {&shared, &own}) {
        send(
            *recorder, server.url(), [&](Http::Request* r) { r->SetOption(Nimbrel::NotifyData, true); },
            "GET", recorder == &own ? Nimbrel::OwnThread : Nimbrel::SharedWorker);
    }
    // Both transfers are now in the middle of their bodies.
    ASSERT_TRUE(eventually([&] { return shared.blocks >= 2 && own.blocks >= 2; }));
    auto start = std::chrono::steady_clock::now();
    NbHttpDestroy(&client);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    int before = shared.blocks + own.blocks;
    std::this_thread::sleep_for(50ms);
    // Destruction returns only after every worker has left, and onBody refuses data once the
    // client is closing, so the block counts stay fixed.
    EXPECT_EQ(shared.blocks + own.blocks, before) << "no callback after destruction";
    // OnResponse reached the shared recorder, but runChain makes no error or complete callback
    // once the client is closing.
    EXPECT_EQ(shared.events(), Events{"response:200"});
}

TEST_F(HttpTest, ClientMayBeDestroyedFromItsOwnCallback) {
    LoopbackServer server([](const yktest::ReceivedRequest&) { return answer(200, {}, "ok"); });
    struct Destroyer : Recorder {
        Http** client = nullptr;
        void OnComplete(Http::Response* response, const char* file) override {
            // Destroying from a callback on the worker thread: stopWorkers cannot wait for this
            // worker, which ends on its own once the callback returns.
            NbHttpDestroy(client);
            Recorder::OnComplete(response, file);
        }
    } destroyer;
    destroyer.client = &client;
    Recorder queued;
    send(destroyer, server.url());
    send(queued, server.url());
    ASSERT_TRUE(destroyer.waitDone());
    // The queued request was handed back by Worker::stop and dropped, never run.
    EXPECT_FALSE(queued.waitDone(200));
    // NbHttpDestroy cleared the fixture's pointer, so TearDown gets a null client.
    EXPECT_EQ(client, nullptr);
}

TEST_F(HttpTest, CancelDetachesWithoutAbortingTheTransfer) {
    LoopbackServer server([](const yktest::ReceivedRequest&) {
        Reply reply = answer(200, {}, "kept body");
        // The reply is delayed 300 ms so the cancel lands before the head arrives.
        reply.delayMs = 300;
        return reply;
    });
    const std::string path = (tempDir / "detached.txt").string();
    Recorder recorder;
    int id = send(recorder, server.url(), [&](Http::Request* r) { r->SetOutputFile(path.c_str()); });
    ASSERT_TRUE(server.waitForRequests(1, 5000));
    // Cancelled once the request has reached the server and before any answer.
    EXPECT_TRUE(client->CancelRequest(id));
    EXPECT_FALSE(client->CancelRequest(id));
    drain();
    EXPECT_TRUE(recorder.events().empty());
    // After the detach the silent observer takes the callbacks; the file still gets the body, so
    // it accepts a 200.
    EXPECT_EQ(readFile(path), "kept body") << "the silent observer keeps a 200 body";
}

TEST_F(HttpTest, CancelWaitsForACallbackRunningOnAnotherThread) {
    // 8 MiB gives many OnData calls.
    auto body = std::make_shared<const std::string>(8 << 20, 'c');
    LoopbackServer server([&](const yktest::ReceivedRequest&) {
        return Reply{"HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body->size()) + "\r\n\r\n", body,
                     Reply::Then::Close, 0};
    });
    struct Slow : Recorder {
        std::atomic<bool> inCallback{false}, cancelled{false}, lateCallback{false};
        void OnData(Http::Response*, unsigned) override {
            if (cancelled) lateCallback = true;
            inCallback = true;
            // 100 ms inside the callback gives the cancel time to meet a running callback.
            std::this_thread::sleep_for(100ms);
            if (cancelled) lateCallback = true;
        }
        void OnComplete(Http::Response* response, const char* file) override {
            if (cancelled) lateCallback = true;
            Recorder::OnComplete(response, file);
        }
    } slow;
    int id = send(slow, server.url(), [](Http::Request* r) { r->SetOption(Nimbrel::NotifyData, true); });
    ASSERT_TRUE(eventually([&] { return slow.inCallback.load(); }));
    // CancelRequest is expected to wait until the running OnData returns, as silence does by
    // taking the callback lock; cancelled is set only after that, so any callback that sees it ran
    // after the detach.
    EXPECT_TRUE(client->CancelRequest(id));
    slow.cancelled = true;
    drain();
    EXPECT_FALSE(slow.lateCallback);
}

TEST_F(HttpTest, CancelFromInsideACallbackStopsTheRest) {
    LoopbackServer server([](const yktest::ReceivedRequest&) { return answer(200, {}, "abc"); });
    struct Canceller : Recorder {
        Http* client = nullptr;
        int id = 0;
        bool OnResponse(Http::Response* response) override {
            Recorder::OnResponse(response);
            // Cancelling from inside OnResponse on the worker thread: the callback lock is
            // recursive, so a detach on the thread that already holds it can take it again.
            EXPECT_TRUE(client->CancelRequest(response->GetRequestId()));
            return true;
        }
    } canceller;
    canceller.client = client;
    send(canceller, server.url());
    drain();
    // Only the response: the callbacks that follow go to the silent observer.
    EXPECT_EQ(canceller.events(), Events{"response:200"});
}

TEST_F(HttpTest, ProxyCarriesTheRequestAndItsCredentials) {
    // The loopback server acts as the proxy and answers every request itself.
    LoopbackServer proxy([](const yktest::ReceivedRequest&) { return answer(200, {}, "via proxy"); });
    struct Case {
        // Passed as the proxy user; null and empty both mean none.
        const char* user;
        const char* password;
        const char* authorization; // expected Proxy-Authorization value, or null for none
    } cases[] = {
        {nullptr, nullptr, nullptr},
        {"", "secret", nullptr},
        {"user", "secret", "Basic dXNlcjpzZWNyZXQ="},
        {"user", "", "Basic dXNlcjo="},
    };
    // perform sets a proxy user only when it is non-empty and a password only with a user, so an
    // empty user sends no credentials while an empty password still sends the user.
    for (const Case& c : cases) {
        ASSERT_TRUE(client->SetProxy("127.0.0.1", proxy.port(), c.user, c.password));
        Recorder recorder;
        // The .invalid host is never resolved here; the request goes to the proxy whole.
        send(recorder, "http://nowhere.invalid/via?x");
        ASSERT_TRUE(recorder.waitDone());
        EXPECT_EQ(recorder.content, "via proxy");
        const std::string head = proxy.requests().back().head;
        // Through a proxy the request line carries the absolute URL.
        EXPECT_EQ(head.rfind("GET http://nowhere.invalid/via?x HTTP/1.1\r\n", 0), 0u) << head;
        size_t auth = head.find("Proxy-Authorization: ");
        // Null means no Proxy-Authorization line may appear.
        if (c.authorization) {
            EXPECT_NE(head.find(std::string("Proxy-Authorization: ") + c.authorization + "\r\n"),
                      std::string::npos)
                << head;
        } else {
            EXPECT_EQ(auth, std::string::npos) << head;
        }
    }

    // Ports 0 and 80 add nothing to the host, so a host that already names the port still works.
    const std::string hostWithPort = "127.0.0.1:" + std::to_string(proxy.port());
    for (unsigned short port : {0, 80}) {
        // The host already names the proxy's port, and these port values leave it as it is.
        ASSERT_TRUE(client->SetProxy(hostWithPort.c_str(), port, nullptr, nullptr));
        Recorder recorder;
        send(recorder, "http://nowhere.invalid/bare");
        ASSERT_TRUE(recorder.waitDone());
        EXPECT_EQ(recorder.content, "via proxy") << port;
    }
}

TEST_F(HttpTest, ProxyIsLeftUnchangedByARefusedSetting) {
    LoopbackServer proxy([](const yktest::ReceivedRequest&) { return answer(200, {}, "via proxy"); });
    // A working proxy with credentials is set first.
    ASSERT_TRUE(client->SetProxy("127.0.0.1", proxy.port(), "user", "pw"));
    // An empty or null host is refused and must leave the earlier proxy and its credentials in
    // place.
    EXPECT_FALSE(client->SetProxy("", 1, nullptr, nullptr));
    EXPECT_FALSE(client->SetProxy(nullptr, 1, nullptr, nullptr));
    Recorder recorder;
    send(recorder, "http://nowhere.invalid/");
    ASSERT_TRUE(recorder.waitDone());
    EXPECT_EQ(recorder.content, "via proxy");
    // The credentials set first are still sent after the refused calls.
    EXPECT_NE(proxy.requests().at(0).head.find("Proxy-Authorization: Basic dXNlcjpwdw==\r\n"),
              std::string::npos);
}

} // namespace
