// Helpers for the script host tests: output buffers, readers, script loading, a recording observer
// and a loopback HTTP server that answers from a table of paths.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "yomiraku/script.h"
#include "yomiraku/script_host.h"

namespace yktest {

// A MemObject over a byte string, the way the program implements it.
class StrObject final : public Yomiraku::MemObject {
public:
    void* Alloc(size_t size) override {
        value.assign(size, '\0');
        return value.data();
    }
    std::string value;
};

class TextReader final : public Yomiraku::ScriptReader {
public:
    explicit TextReader(std::string text) : m_text(std::move(text)) {}
    size_t GetSize() override { return m_text.size(); }
    bool Read(void* buffer) override {
        if (m_text.empty()) return false;
        std::copy(m_text.begin(), m_text.end(), static_cast<char*>(buffer));
        return true;
    }

private:
    std::string m_text;
};

// Owns a loaded script and releases it through the library.
class ScriptHandle {
public:
    explicit ScriptHandle(Yomiraku::Script* script = nullptr) : m_script(script) {}
    ~ScriptHandle() { YkReleaseScript(&m_script); }
    ScriptHandle(const ScriptHandle&) = delete;
    ScriptHandle& operator=(const ScriptHandle&) = delete;
    Yomiraku::Script* operator->() const { return m_script; }
    Yomiraku::Script* get() const { return m_script; }
    explicit operator bool() const { return m_script != nullptr; }

private:
    Yomiraku::Script* m_script;
};

std::string readFile(const std::string& path);
// A fixture script from tests/scripts.
std::string fixture(const std::string& name);
Yomiraku::Script* loadSource(const std::string& source, std::string* error = nullptr);

// Appends a harness whose Yomiraku_ParseInfo runs the page text as a Lua chunk and describes its
// result; run() then returns "nil", "boolean:true", "number:5", "string:<bytes>" or a type name.
Yomiraku::Script* loadHarness(const std::string& source = "");
std::string run(Yomiraku::Script* script, const std::string& chunk);

// Restores default limits and services when a test ends.
struct HostReset {
    ~HostReset() {
        YkSetScriptLimits(nullptr);
        YkSetHostServices(nullptr);
    }
};

class RecordingObserver final : public Yomiraku::NotifyCallback {
public:
    void OnCount(int count) override { events.push_back("count " + std::to_string(count)); }
    void OnUrl(const char* url) override { events.push_back(std::string("URL ") + url); }
    void OnCookie(const char* cookie) override { events.push_back(std::string("cookie ") + cookie); }
    void OnHeaders(const char* headers) override { events.push_back(std::string("headers ") + headers); }
    void OnSave(const void* data, size_t size) override {
        events.push_back("save " + std::string(static_cast<const char*>(data), size));
    }
    void OnNavigate(const char* url) override { events.push_back(std::string("navigate ") + url); }
    std::vector<std::string> events;
};

// Serves canned replies on 127.0.0.1; paths not in the table get 404. A route with `silent` set
// accepts the request and never answers; one with `truncated` drops the connection mid-body.
class LoopbackServer {
public:
    struct Reply {
        int status = 200;
        std::string body;
        bool silent = false;
        bool truncated = false; // announces more body than it sends, then closes
    };
    explicit LoopbackServer(std::map<std::string, Reply> routes);
    ~LoopbackServer();
    std::string url(const std::string& path) const;
    // Request heads received so far, in order.
    std::vector<std::string> requests();

private:
    void serve();
    void answer(int client);

    std::map<std::string, Reply> m_routes;
    int m_listener = -1;
    int m_port = 0;
    std::atomic<bool> m_stop{false};
    std::mutex m_mutex;
    std::vector<std::string> m_requests;
    std::vector<int> m_parked; // connections left unanswered on purpose
    std::thread m_thread;
};

// A port on 127.0.0.1 with nobody listening.
int closedPort();

} // namespace yktest
