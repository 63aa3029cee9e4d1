// Feeds fuzzed bytes to the client as a server's whole answer over loopback: status line, head, body,
// gzip or not, into memory or a file. The first byte picks the request options.
#include "loopback_server.h"

#include "nimbrel/http.h"

#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <unistd.h>

namespace {

class Observer final : public Nimbrel::HttpObserver {
public:
    void OnRequestError(Nimbrel::Http::Request* request, int code) override {
        Nimbrel::StringBuffer<char> url;
        request->GetUrl(&url);
        if (code != Nimbrel::ReadFailed) finish();
    }
    void OnResponseError(Nimbrel::Http::Response* response, int) override { finish(); }
    bool OnResponse(Nimbrel::Http::Response* response) override {
        Nimbrel::StringBuffer<char> text;
        response->GetHeaders(&text);
        response->GetEffectiveUrl(&text);
        // Dropping a response ends the request without a later callback.
        bool keep = response->GetStatus() != 204;
        if (!keep) finish();
        return keep;
    }
    void OnData(Nimbrel::Http::Response* response, unsigned) override { response->GetStatus(); }
    void OnComplete(Nimbrel::Http::Response* response, const char*) override {
        Nimbrel::PODBuffer<unsigned char> body;
        response->GetContent(&body);
        finish();
    }

    void wait() {
        std::unique_lock<std::mutex> guard(m_lock);
        m_changed.wait(guard, [&] { return m_done; });
    }

private:
    void finish() {
        std::lock_guard<std::mutex> guard(m_lock);
        m_done = true;
        m_changed.notify_all();
    }
    std::mutex m_lock;
    std::condition_variable m_changed;
    bool m_done = false;
};

std::mutex g_replyLock;
std::string g_reply;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static yktest::LoopbackServer server([](const yktest::ReceivedRequest&) {
        std::lock_guard<std::mutex> guard(g_replyLock);
        return yktest::Reply{g_reply, nullptr, yktest::Reply::Then::Close, 0};
    });
    // Every request goes through the loopback peer as its proxy, so a fuzzed Location naming some other
    // host never leads to a name lookup or a connection off this machine.
    static Nimbrel::Http* client = [] {
        Nimbrel::Http* created = NbHttpCreate("fuzz");
        created->SetProxy("127.0.0.1", server.port(), nullptr, nullptr);
        return created;
    }();
    static const std::string file = "/tmp/nbhttp-fuzz-" + std::to_string(::getpid());
    if (size == 0) return 0;
    const uint8_t flags = data[0];
    std::string reply(reinterpret_cast<const char*>(data + 1), size - 1);
    {
        std::lock_guard<std::mutex> guard(g_replyLock);
        g_reply = reply;
    }

    Observer observer;
    Nimbrel::Http::Request* request =
        client->CreateRequest("GET", server.url("/dir/page").c_str(), &observer, nullptr);
    request->SetOption(Nimbrel::FollowRedirect, flags & 1);
    request->SetOption(Nimbrel::AcceptGzip, flags & 2);
    request->SetOption(Nimbrel::NotifyData, flags & 4);
    if (flags & 8) request->SetOutputFile(file.c_str());
    request->Send(Nimbrel::SharedWorker);
    observer.wait();
    if (flags & 8) ::unlink(file.c_str());
    return 0;
}
