// Test observer: records the callback sequence of one request and lets the test wait for its end.
#pragma once

#include "nimbrel/http.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace yktest {

// Every callback takes m_lock and records an event; the one counted as last sets m_done and wakes
// waitDone, and fields written under the lock are seen by a test once waitDone returned true.
class Recorder : public Nimbrel::HttpObserver {
public:
    // acceptBody is what OnResponse returns; when false, the response event itself ends the wait.
    explicit Recorder(bool acceptBody = true) : m_acceptBody(acceptBody) {}

    void OnRequestError(Nimbrel::Http::Request* request, int code) override {
        std::lock_guard<std::mutex> guard(m_lock);
        Nimbrel::StringBuffer<char> url;
        errorUrl = request->GetUrl(&url) ? url.value : "";
        errorParam = request->GetParam();
        // The read-only request refuses everything else.
        readOnlyRefused = !request->SetParam(1) && !request->SetOption(0, true) && !request->Send(0);
        // A ReadFailed error is not counted as last, so waitDone keeps waiting for a later
        // callback; any other code ends it.
        record("request-error:" + std::to_string(code), code != Nimbrel::ReadFailed);
    }
    void OnResponseError(Nimbrel::Http::Response* response, int code) override {
        std::lock_guard<std::mutex> guard(m_lock);
        record("response-error:" + std::to_string(code), true);
    }
    bool OnResponse(Nimbrel::Http::Response* response) override {
        std::lock_guard<std::mutex> guard(m_lock);
        status = response->GetStatus();
        Nimbrel::StringBuffer<char> text;
        url = response->GetUrl(&text) ? text.value : "";
        // text is reused; each getter that succeeds overwrites it before the next copy.
        effectiveUrl = response->GetEffectiveUrl(&text) ? text.value : "";
        headers = response->GetHeaders(&text) ? text.value : "";
        requestId = response->GetRequestId();
        param = response->GetParam();
        callbackThread = std::this_thread::get_id();
        record("response:" + std::to_string(status), !m_acceptBody);
        return m_acceptBody;
    }
    // Counted only, with no event recorded, so data callbacks never change events() or end the
    // wait.
    void OnData(Nimbrel::Http::Response*, unsigned bytes) override {
        std::lock_guard<std::mutex> guard(m_lock);
        ++dataCalls;
        dataBytes += bytes;
    }
    void OnComplete(Nimbrel::Http::Response* response, const char* file) override {
        std::lock_guard<std::mutex> guard(m_lock);
        Nimbrel::PODBuffer<unsigned char> body;
        hasContent = response->GetContent(&body);
        // A buffer whose Allocate always returns null; refusedCopyFailed is true only when both
        // copies into it fail.
        struct Refusing final : Nimbrel::Buffer {
            char* Allocate(unsigned) override { return nullptr; }
        } refusing;
        refusedCopyFailed = !response->GetContent(&refusing) && !response->GetUrl(&refusing);
        content.assign(body.value.begin(), body.value.end());
        completeFile = file ? file : "(null)";
        record("complete", true);
    }

    // Waits for the last callback of the request; false if it did not come within `timeoutMs`.
    bool waitDone(int timeoutMs = 5000) {
        std::unique_lock<std::mutex> guard(m_lock);
        return m_changed.wait_for(guard, std::chrono::milliseconds(timeoutMs), [&] { return m_done; });
    }
    std::vector<std::string> events() {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_events;
    }

    int status = -1;
    std::string url, effectiveUrl, headers, content, completeFile, errorUrl;
    int requestId = 0, param = 0, errorParam = 0;
    bool hasContent = false, readOnlyRefused = false, refusedCopyFailed = false;
    unsigned dataCalls = 0, dataBytes = 0;
    std::thread::id callbackThread;

private:
    // Callers must already hold m_lock; every shown call site does.
    void record(std::string event, bool last) {
        m_events.push_back(std::move(event));
        if (last) m_done = true;
        m_changed.notify_all();
    }

    bool m_acceptBody;
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<std::string> m_events;
    bool m_done = false;
};

} // namespace yktest
