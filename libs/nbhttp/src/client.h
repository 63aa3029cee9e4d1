// The client behind Nimbrel::Http: request states, the table of live requests and the worker threads.
#pragma once

#include "nimbrel/http.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace nbhttp {

class Worker;
struct ClientCore;

// Everything one request needs once sent, shared by the caller's Request object and the worker running
// it. Doubles as the read-only Request handed to OnRequestError (GetUrl and GetParam only).
class RequestState final : public Nimbrel::Http::Request {
public:
    RequestState(std::shared_ptr<ClientCore> core, std::string method, std::string url,
                 Nimbrel::HttpObserver* observer);
    ~RequestState();

    bool GetUrl(Nimbrel::Buffer* out) override;
    bool SetOption(unsigned, bool) override { return false; }
    bool SetHeader(const char*, const char*) override { return false; }
    bool SetPostData(const void*, unsigned) override { return false; }
    bool SetOutputFile(const char*) override { return false; }
    int GetParam() override { return param; }
    bool SetParam(int) override { return false; }
    bool Send(int) override { return false; }

    // Calls the observer while holding the callback lock, so a detach waits for a running callback. An
    // exception from the caller's code stops here, as if the callback had returned its default.
    template <typename Fn> std::invoke_result_t<Fn, Nimbrel::HttpObserver&> notify(Fn&& fn) {
        std::lock_guard<std::recursive_mutex> guard(m_callbackLock);
        try {
            return fn(*m_observer);
        } catch (...) {
            if constexpr (!std::is_void_v<std::invoke_result_t<Fn, Nimbrel::HttpObserver&>>) return {};
        }
    }
    // Points the request at the silent observer; returns once no callback to the old one is running.
    void silence();

    const std::shared_ptr<ClientCore> core;
    const std::string method;
    std::string firstUrl;
    std::string url; // changes on the worker thread as redirects are followed
    bool options[3] = {true, false, true};
    std::atomic<int> id{0}; // 0 once detached; the table entry is changed only under the client lock
    std::vector<std::pair<std::string, std::string>> headers;
    std::vector<char> body;
    bool hasBody = false;
    std::string outputFile;
    int param = 0;

private:
    std::recursive_mutex m_callbackLock;
    Nimbrel::HttpObserver* m_observer;
};

// State of one client shared with its worker threads, which may outlive the client object by the few
// moments it takes them to notice that it was destroyed.
struct ClientCore {
    std::mutex lock; // guards every field below and the queues of the workers
    std::string agent;
    std::string proxy;
    std::string proxyUser;
    std::string proxyPassword;
    uint32_t nextId = 0;
    std::map<int, std::weak_ptr<RequestState>> requests;
    std::vector<Worker*> workers; // running worker threads
    Worker* sharedWorker = nullptr;
    std::condition_variable workersChanged;
    std::atomic<bool> closing{false};
};

// Hands a sent request to the client's shared worker or to a new thread of its own; false when no
// thread could be started or the client is going away.
bool postRequest(const std::shared_ptr<ClientCore>& core, std::shared_ptr<RequestState> state,
                 bool ownThread);

// Stops every worker of a closing client: queued requests are dropped, transfers aborted, and the
// call returns once no worker but possibly the calling one is left.
void stopWorkers(ClientCore& core);

// The caller's handle of a request before Send.
class NbHttpRequest final : public Nimbrel::Http::Request {
public:
    explicit NbHttpRequest(std::shared_ptr<RequestState> state) : m_state(std::move(state)) {}

    bool GetUrl(Nimbrel::Buffer* out) override;
    bool SetOption(unsigned option, bool on) override;
    bool SetHeader(const char* name, const char* value) override;
    bool SetPostData(const void* data, unsigned size) override;
    bool SetOutputFile(const char* path) override;
    int GetParam() override;
    bool SetParam(int value) override;
    bool Send(int mode) override;

private:
    std::shared_mutex m_lock; // setup calls may race with each other; readers share it
    std::shared_ptr<RequestState> m_state;
    std::map<std::string, size_t> m_headerIndex; // lower-cased name -> position in m_state->headers
};

// The client object handed out by NbHttpCreate.
class NbHttpObject final : public Nimbrel::Http {
public:
    explicit NbHttpObject(const char* userAgent);
    ~NbHttpObject() override;

    bool SetProxy(const char* host, unsigned short port, const char* user, const char* password) override;
    Request* CreateRequest(const char* method, const char* url, Nimbrel::HttpObserver* observer,
                           int* id) override;
    bool CancelRequest(int id) override;

private:
    std::shared_ptr<ClientCore> m_core;
};

// Copies text into a caller's buffer; false for empty text or a refused allocation.
bool copyOut(const std::string& text, Nimbrel::Buffer* out);
// True when `url` starts with "http://" in any case and has something after it.
bool isHttpUrl(const std::string& url);

} // namespace nbhttp
