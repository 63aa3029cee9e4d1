// The client and request objects: argument checks, ids, the table of live requests, detaching.
#include "client.h"

#include <chrono>
#include <climits>
#include <cstring>
#include <curl/curl.h>
#include <new>
#include <sys/stat.h>

namespace nbhttp {
namespace {

// Takes over detached requests: it hears nothing and keeps only a successful body.
class SilentObserver final : public Nimbrel::HttpObserver {
public:
    // A detached request keeps its body only for status 200: any other status returns false, which
    // drops the body and ends the request there.
    bool OnResponse(Nimbrel::Http::Response* response) override { return response->GetStatus() == 200; }
};

// One instance serves every detached request; it holds no state, so sharing it across worker
// threads needs no lock.
SilentObserver g_silent;

// Folds only A to Z, so bytes above 127 (UTF-8 sequences) pass through unchanged.
std::string lowerAscii(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

bool hasLineBreak(const char* text) {
    return std::strpbrk(text, "\r\n") != nullptr;
}

// Only seeds the id counter; the cast keeps the low 32 bits of the count.
uint32_t millisecondsSinceBoot() {
    auto now = std::chrono::steady_clock::now().time_since_epoch();
    return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}

} // namespace

bool copyOut(const std::string& text, Nimbrel::Buffer* out) {
    // Empty text fails without calling Allocate; over UINT_MAX it fails because Allocate takes an
    // unsigned size.
    if (!out || text.empty() || text.size() > UINT_MAX) return false;
    char* dest = out->Allocate(static_cast<unsigned>(text.size()));
    if (!dest) return false;
    std::memcpy(dest, text.data(), text.size());
    return true;
}

bool isHttpUrl(const std::string& url) {
    return url.size() > 7 && lowerAscii(url.substr(0, 7)) == "http://";
}

RequestState::RequestState(std::shared_ptr<ClientCore> core, std::string method, std::string url,
                           Nimbrel::HttpObserver* observer)
    : core(std::move(core)), method(std::move(method)), firstUrl(url), url(std::move(url)),
      m_observer(observer) {}

RequestState::~RequestState() {
    // Id 0 means never registered, or already taken out by CancelRequest or the client's
    // destructor, so the table is left alone.
    if (id.load() == 0) return;
    std::lock_guard<std::mutex> guard(core->lock);
    auto entry = core->requests.find(id.load());
    // Erased only if the entry is expired, so an entry pointing at a different live request is
    // kept.
    if (entry != core->requests.end() && entry->second.expired()) core->requests.erase(entry);
}

bool RequestState::GetUrl(Nimbrel::Buffer* out) {
    return copyOut(url, out);
}

void RequestState::silence() {
    // The recursive callback lock makes this wait for a callback running on another thread, while
    // a call from inside a callback re-enters instead of deadlocking.
    std::lock_guard<std::recursive_mutex> guard(m_callbackLock);
    m_observer = &g_silent;
}

bool NbHttpRequest::GetUrl(Nimbrel::Buffer* out) {
    std::shared_lock<std::shared_mutex> guard(m_lock);
    return copyOut(m_state->url, out);
}

bool NbHttpRequest::SetOption(unsigned option, bool on) {
    // Options are stored by their number, so anything above 2 would index past the known switches.
    if (option > Nimbrel::AcceptGzip) return false;
    std::unique_lock<std::shared_mutex> guard(m_lock);
    m_state->options[option] = on;
    return true;
}

bool NbHttpRequest::SetHeader(const char* name, const char* value) {
    if (!name || !*name || !value || hasLineBreak(name) || hasLineBreak(value) || std::strchr(name, ':'))
        return false;
    std::unique_lock<std::shared_mutex> guard(m_lock);
    // The lowercased name is only the lookup key; the header list keeps the caller's first
    // spelling and position.
    std::string key = lowerAscii(name);
    auto found = m_headerIndex.find(key);
    if (found != m_headerIndex.end()) {
        m_state->headers[found->second].second = value;
    } else {
        // Recorded before emplace_back, so the current size is exactly the new header's index.
        m_headerIndex.emplace(std::move(key), m_state->headers.size());
        m_state->headers.emplace_back(name, value);
    }
    return true;
}

bool NbHttpRequest::SetPostData(const void* data, unsigned size) {
    if (!data || size == 0) return false;
    std::unique_lock<std::shared_mutex> guard(m_lock);
    const char* bytes = static_cast<const char*>(data);
    m_state->body.assign(bytes, bytes + size);
    m_state->hasBody = true;
    return true;
}

bool NbHttpRequest::SetOutputFile(const char* path) {
    if (!path || !*path) return false;
    struct stat info;
    // Checked before taking the lock; a path that does not exist yet passes and fails only later,
    // when the file is created.
    if (::stat(path, &info) == 0 && S_ISDIR(info.st_mode)) return false;
    std::unique_lock<std::shared_mutex> guard(m_lock);
    m_state->outputFile = path;
    return true;
}

int NbHttpRequest::GetParam() {
    std::shared_lock<std::shared_mutex> guard(m_lock);
    return m_state->param;
}

bool NbHttpRequest::SetParam(int value) {
    std::unique_lock<std::shared_mutex> guard(m_lock);
    m_state->param = value;
    return true;
}

bool NbHttpRequest::Send(int mode) {
    // Ownership is taken first so that the early return for a bad mode also destroys the request.
    std::unique_ptr<NbHttpRequest> self(this); // Send consumes the request whatever happens
    if (mode != Nimbrel::SharedWorker && mode != Nimbrel::OwnThread) return false;
    std::shared_ptr<RequestState> state;
    {
        std::unique_lock<std::shared_mutex> guard(m_lock);
        state = std::move(m_state);
    }
    // Copied out before the call because the order in which arguments are evaluated is
    // unspecified, and the move could empty `state` before `state->core` is read.
    std::shared_ptr<ClientCore> core = state->core;
    return postRequest(core, std::move(state), mode == Nimbrel::OwnThread);
}

NbHttpObject::NbHttpObject(const char* userAgent) : m_core(std::make_shared<ClientCore>()) {
    m_core->agent = userAgent && *userAgent ? userAgent : "Nimbrel HTTP Client";
    m_core->nextId = millisecondsSinceBoot();
}

NbHttpObject::~NbHttpObject() {
    m_core->closing = true;
    std::vector<std::shared_ptr<RequestState>> live;
    {
        // Ids are zeroed under the lock so the states' destructors skip the table.
        std::lock_guard<std::mutex> guard(m_core->lock);
        for (auto& entry : m_core->requests)
            if (auto state = entry.second.lock()) live.push_back(std::move(state));
        for (auto& state : live)
            state->id = 0;
        m_core->requests.clear();
    }
    // Silenced after the table lock is released, so waiting for a running callback never happens
    // while that lock is held.
    for (auto& state : live)
        state->silence();
    live.clear();
    stopWorkers(*m_core);
}

bool NbHttpObject::SetProxy(const char* host, unsigned short port, const char* user, const char* password) {
    if (!host || !*host) return false;
    std::string address = host;
    // Port 8080 gives "host:8080"; ports 0 and 80 leave the bare host.
    if (port != 0 && port != 80) address += ":" + std::to_string(port);
    std::lock_guard<std::mutex> guard(m_core->lock);
    m_core->proxy = std::move(address);
    // Cleared first, so a later call without a user name drops earlier credentials.
    m_core->proxyUser.clear();
    m_core->proxyPassword.clear();
    if (user && *user) {
        m_core->proxyUser = user;
        if (password && *password) m_core->proxyPassword = password;
    }
    return true;
}

Nimbrel::Http::Request* NbHttpObject::CreateRequest(const char* method, const char* url,
                                                    Nimbrel::HttpObserver* observer, int* id) {
    if (!method || !*method || !url || !observer || !isHttpUrl(url)) return nullptr;
    try {
        auto state = std::make_shared<RequestState>(m_core, method, url, observer);
        auto request = std::make_unique<NbHttpRequest>(state);
        std::lock_guard<std::mutex> guard(m_core->lock);
        // 0 means "no id"; skipping ids still live matters only after the counter wraps.
        int newId;
        // Skips 0 and any id still in the table.
        do {
            newId = static_cast<int>(m_core->nextId++);
        } while (newId == 0 || m_core->requests.count(newId) != 0);
        // The table entry does not keep the state alive, as the destructor's expiry check shows.
        m_core->requests[newId] = state;
        state->id = newId;
        if (id) *id = newId;
        // Released only after registration, so a bad_alloc above still frees the request.
        return request.release();
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

bool NbHttpObject::CancelRequest(int id) {
    std::shared_ptr<RequestState> state; // released after the lock, as its destructor takes the lock
    {
        std::lock_guard<std::mutex> guard(m_core->lock);
        auto entry = m_core->requests.find(id);
        if (entry == m_core->requests.end()) return false;
        // The state may already be expiring; its entry is erased anyway and false is returned.
        state = entry->second.lock();
        m_core->requests.erase(entry);
        if (!state) return false;
        state->id = 0;
    }
    state->silence();
    return true;
}

} // namespace nbhttp

extern "C" {

NB_HTTP_API Nimbrel::Http* NbHttpCreate(const char* userAgent) {
    // Runs once per process; a failure is remembered, and every later call returns null.
    static const bool curlReady = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    if (!curlReady) return nullptr;
    try {
        return new nbhttp::NbHttpObject(userAgent);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

NB_HTTP_API bool NbHttpDestroy(Nimbrel::Http** client) {
    if (!client) return false;
    // Deleted through the concrete type because Http's destructor is protected.
    delete static_cast<nbhttp::NbHttpObject*>(*client);
    *client = nullptr;
    return true;
}
}
