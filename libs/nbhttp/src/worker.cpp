// Worker threads and the transfer of one request over libcurl. Each Worker owns one thread with its
// curl handles; the connection cache lives in its multi handle, so a client's shared worker reuses
// connections from one request to the next. Every observer callback runs here.
#include "body_sink.h"
#include "client.h"
#include "zlib_binding.h"

#include <climits>
#include <cstring>
#include <curl/curl.h>
#include <deque>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>

namespace nbhttp {

namespace {

constexpr long kReceiveBuffer = 1 << 20;
// A chain of redirects longer than this is taken for a loop and reported as a failed send.
constexpr int kMaxRedirects = 20;

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

// The value of the first header `name` in a raw head, or nothing.
std::optional<std::string> headerValue(const std::string& head, std::string_view name) {
    size_t pos = head.find("\r\n");
    while (pos != std::string::npos && pos + 2 < head.size()) {
        size_t start = pos + 2;
        size_t end = head.find("\r\n", start);
        if (end == std::string::npos) break;
        std::string_view line(head.data() + start, end - start);
        size_t colon = line.find(':');
        if (colon != std::string_view::npos && equalsIgnoreCase(trim(line.substr(0, colon)), name))
            return std::string(trim(line.substr(colon + 1)));
        pos = end;
    }
    return std::nullopt;
}

// Resolves a Location value against the request's first URL; spaces are the only bytes encoded.
std::optional<std::string> combineUrl(const std::string& base, const std::string& location) {
    std::string relative;
    for (char c : location)
        relative += c == ' ' ? std::string("%20") : std::string(1, c);
    CURLU* handle = curl_url();
    if (!handle) return std::nullopt;
    std::optional<std::string> result;
    char* combined = nullptr;
    if (curl_url_set(handle, CURLUPART_URL, base.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK &&
        curl_url_set(handle, CURLUPART_URL, relative.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK &&
        curl_url_get(handle, CURLUPART_URL, &combined, 0) == CURLUE_OK) {
        result = combined;
    }
    curl_free(combined);
    curl_url_cleanup(handle);
    return result;
}

int requestErrorFor(CURLcode code) {
    switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
        return Nimbrel::ConnectFailed;
    case CURLE_URL_MALFORMAT:
    case CURLE_OUT_OF_MEMORY:
    case CURLE_BAD_FUNCTION_ARGUMENT:
        return Nimbrel::OpenFailed;
    default:
        return Nimbrel::SendFailed;
    }
}

class ResponseImpl final : public Nimbrel::Http::Response {
public:
    ResponseImpl(RequestState& state, int status, std::string head)
        : m_state(state), m_status(status), m_head(std::move(head)) {}

    bool GetUrl(Nimbrel::Buffer* out) override { return copyOut(m_state.firstUrl, out); }
    bool GetEffectiveUrl(Nimbrel::Buffer* out) override { return copyOut(m_state.url, out); }
    int GetStatus() override { return m_status; }
    bool GetHeaders(Nimbrel::Buffer* out) override { return copyOut(m_head, out); }
    bool GetContent(Nimbrel::Buffer* out) override {
        // A Buffer is sized by a 32-bit count; a larger body cannot be handed over whole.
        if (!m_state.outputFile.empty() || !out || body.empty() || body.size() > UINT_MAX) return false;
        char* dest = out->Allocate(static_cast<unsigned>(body.size()));
        if (!dest) return false;
        // A fresh caller buffer is usually still unmapped, and faulting in a large body page by page
        // costs more than the copy itself.
        adviseLargePages(dest, body.size());
        std::memcpy(dest, body.data(), body.size());
        return true;
    }
    int GetParam() override { return m_state.param; }
    int GetRequestId() override { return m_state.id.load(); }

    std::vector<char> body; // filled when the body is finished

private:
    RequestState& m_state;
    int m_status;
    std::string m_head;
};

} // namespace

class Worker {
public:
    Worker(std::shared_ptr<ClientCore> core, bool oneShot) : m_core(std::move(core)), m_oneShot(oneShot) {}

    // Under the client lock.
    void enqueue(std::shared_ptr<RequestState> state) {
        m_queue.push_back(std::move(state));
        m_wake.notify_one();
    }

    // Under the client lock: ends the worker soon; the queued requests are handed back to be dropped.
    void stop(std::vector<std::shared_ptr<RequestState>>& dropped) {
        m_stopping = true;
        for (auto& state : m_queue)
            dropped.push_back(std::move(state));
        m_queue.clear();
        m_wake.notify_one();
        if (m_multi) curl_multi_wakeup(m_multi);
    }

    std::thread::id threadId() const { return m_threadId; }

    // Runs the worker to its end and then deletes it.
    static void main(Worker* self) { self->run(); }

private:
    enum class Phase { Head, Body, Dropped, Redirect };

    // One HTTP exchange: a single curl transfer with our callbacks.
    struct Exchange {
        Exchange(Worker& worker, RequestState& state) : worker(worker), state(state) {}
        Worker& worker;
        RequestState& state;
        Phase phase = Phase::Head;
        std::string head;
        std::unique_ptr<ResponseImpl> response;
        std::unique_ptr<BodySink> sink;
        bool sinkFailed = false;
        std::string redirectTo;
    };

    void run();
    void runChain(RequestState& state);
    bool perform(Exchange& exchange, curl_slist* headers, const std::string& agent, const std::string& proxy,
                 const std::string& proxyUser, const std::string& proxyPassword, CURLcode& result);
    static size_t onHeader(char* data, size_t size, size_t count, void* context);
    static size_t onHeaderLine(Exchange& exchange, char* data, size_t length);
    static size_t onBody(char* data, size_t size, size_t count, void* context);
    bool onHeadComplete(Exchange& exchange);
    bool closing() const { return m_core->closing.load(); }

    std::shared_ptr<ClientCore> m_core;
    const bool m_oneShot;
    std::deque<std::shared_ptr<RequestState>> m_queue; // under the client lock
    std::condition_variable m_wake;
    bool m_stopping = false;  // under the client lock
    CURLM* m_multi = nullptr; // published under the client lock for wakeups
    CURL* m_easy = nullptr;   // the handle of the exchange in progress
    std::thread::id m_threadId;
};

bool postRequest(const std::shared_ptr<ClientCore>& core, std::shared_ptr<RequestState> state,
                 bool ownThread) {
    std::shared_ptr<RequestState> refused; // released outside the lock: its destructor takes it
    std::lock_guard<std::mutex> guard(core->lock);
    if (core->closing) {
        refused = std::move(state);
        return false;
    }
    Worker* worker = ownThread ? nullptr : core->sharedWorker;
    if (!worker) {
        try {
            auto fresh = std::make_unique<Worker>(core, ownThread);
            std::thread(Worker::main, fresh.get()).detach();
            worker = fresh.release();
        } catch (const std::exception&) {
            refused = std::move(state);
            return false;
        }
        core->workers.push_back(worker);
        if (!ownThread) core->sharedWorker = worker;
    }
    worker->enqueue(std::move(state));
    return true;
}

void stopWorkers(ClientCore& core) {
    std::vector<std::shared_ptr<RequestState>> dropped;
    std::unique_lock<std::mutex> guard(core.lock);
    for (Worker* worker : core.workers)
        worker->stop(dropped);
    core.sharedWorker = nullptr;
    guard.unlock();
    dropped.clear();
    guard.lock();
    // A client destroyed from one of its own callbacks cannot wait for that worker: it ends on its own
    // once the callback returns, holding the shared state alive until then.
    const auto self = std::this_thread::get_id();
    core.workersChanged.wait(guard, [&] {
        for (Worker* worker : core.workers)
            if (worker->threadId() != self) return false;
        return true;
    });
}

void Worker::run() {
    std::unique_ptr<Worker> owner(this);
    std::shared_ptr<ClientCore> core = m_core; // keeps the lock alive past our own removal
    CURLM* multi = curl_multi_init();
    {
        std::lock_guard<std::mutex> guard(core->lock);
        m_threadId = std::this_thread::get_id();
        m_multi = multi;
    }
    for (;;) {
        std::shared_ptr<RequestState> state;
        {
            std::unique_lock<std::mutex> guard(core->lock);
            m_wake.wait(guard, [&] { return m_stopping || !m_queue.empty(); });
            if (m_stopping) break;
            state = std::move(m_queue.front());
            m_queue.pop_front();
        }
        if (multi) {
            try {
                runChain(*state);
            } catch (const std::bad_alloc&) {
                // Out of memory between stages: the request ends without further news.
            }
        } else {
            state->notify(
                [&](Nimbrel::HttpObserver& o) { o.OnRequestError(state.get(), Nimbrel::OpenFailed); });
        }
        state.reset();
        if (m_oneShot) break;
    }
    {
        std::lock_guard<std::mutex> guard(core->lock);
        std::erase(core->workers, this);
        if (core->sharedWorker == this) core->sharedWorker = nullptr;
        m_multi = nullptr;
        core->workersChanged.notify_all();
    }
    if (multi) curl_multi_cleanup(multi);
}

void Worker::runChain(RequestState& state) {
    const bool isGet = equalsIgnoreCase(state.method, "GET");
    if (!isGet && !equalsIgnoreCase(state.method, "POST")) return;

    std::string agent, proxy, proxyUser, proxyPassword;
    {
        std::lock_guard<std::mutex> guard(m_core->lock);
        agent = m_core->agent;
        proxy = m_core->proxy;
        proxyUser = m_core->proxyUser;
        proxyPassword = m_core->proxyPassword;
    }

    // The head lines are exactly the caller's, in order; the empty entries switch off headers curl
    // would otherwise add on its own.
    curl_slist* headers = nullptr;
    auto add = [&](const std::string& line) {
        if (curl_slist* grown = curl_slist_append(headers, line.c_str())) headers = grown;
    };
    auto callerSet = [&](std::string_view name) {
        for (auto& header : state.headers)
            if (equalsIgnoreCase(header.first, name)) return true;
        return false;
    };
    for (auto& [name, value] : state.headers)
        add(value.empty() ? name + ";" : name + ": " + value);
    if (state.options[Nimbrel::AcceptGzip] && zlib()) add("Accept-Encoding: gzip,deflate");
    for (const char* name : {"Accept", "Expect", "Content-Type"})
        if (!callerSet(name)) add(std::string(name) + ":");

    for (int redirects = 0;; ++redirects) {
        if (closing()) break;
        if (!isHttpUrl(state.url)) {
            // Only a redirect to another scheme gets here: there is no host to connect to.
            state.notify([&](Nimbrel::HttpObserver& o) { o.OnRequestError(&state, Nimbrel::ConnectFailed); });
            break;
        }
        Exchange exchange(*this, state);
        CURLcode result = CURLE_OK;
        if (!perform(exchange, headers, agent, proxy, proxyUser, proxyPassword, result)) {
            state.notify([&](Nimbrel::HttpObserver& o) { o.OnRequestError(&state, Nimbrel::OpenFailed); });
            break;
        }
        if (closing()) break;
        if (exchange.phase == Phase::Redirect) {
            if (redirects == kMaxRedirects) {
                state.notify(
                    [&](Nimbrel::HttpObserver& o) { o.OnRequestError(&state, Nimbrel::SendFailed); });
                break;
            }
            state.url = exchange.redirectTo;
            continue;
        }
        if (exchange.phase == Phase::Head) {
            int code = requestErrorFor(result);
            state.notify([&](Nimbrel::HttpObserver& o) { o.OnRequestError(&state, code); });
        } else if (exchange.phase == Phase::Body) {
            ResponseImpl& response = *exchange.response;
            if (result != CURLE_OK || exchange.sinkFailed)
                state.notify(
                    [&](Nimbrel::HttpObserver& o) { o.OnRequestError(&state, Nimbrel::ReadFailed); });
            int code = 0;
            if (exchange.sink->finish(response.body, code)) {
                const char* file = state.outputFile.empty() ? nullptr : state.outputFile.c_str();
                state.notify([&](Nimbrel::HttpObserver& o) { o.OnComplete(&response, file); });
            } else {
                state.notify([&](Nimbrel::HttpObserver& o) { o.OnResponseError(&response, code); });
            }
        }
        break;
    }
    curl_slist_free_all(headers);
}

bool Worker::perform(Exchange& exchange, curl_slist* headers, const std::string& agent,
                     const std::string& proxy, const std::string& proxyUser, const std::string& proxyPassword,
                     CURLcode& result) {
    RequestState& state = exchange.state;
    // A fresh handle for every exchange: this libcurl keeps header state in a reused handle that a
    // malformed head can make it read after freeing. Connections live in the multi handle, so they are
    // still reused.
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> handle(curl_easy_init(), &curl_easy_cleanup);
    if (!handle) return false;
    CURL* easy = handle.get();
    bool ok = curl_easy_setopt(easy, CURLOPT_URL, state.url.c_str()) == CURLE_OK;
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http");
    curl_easy_setopt(easy, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(easy, CURLOPT_HTTP_CONTENT_DECODING, 0L);
    curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, kReceiveBuffer);
    curl_easy_setopt(easy, CURLOPT_USERAGENT, agent.c_str());
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Worker::onHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &exchange);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Worker::onBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &exchange);
    if (!proxy.empty()) {
        curl_easy_setopt(easy, CURLOPT_PROXY, proxy.c_str());
        if (!proxyUser.empty()) {
            curl_easy_setopt(easy, CURLOPT_PROXYUSERNAME, proxyUser.c_str());
            if (!proxyPassword.empty()) curl_easy_setopt(easy, CURLOPT_PROXYPASSWORD, proxyPassword.c_str());
        }
    }
    const bool isPost = equalsIgnoreCase(state.method, "POST");
    if (isPost || state.hasBody) {
        // A body goes out whatever the method; POSTFIELDS with a size sends it as is, NULs included.
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(state.body.size()));
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, state.hasBody ? state.body.data() : "");
        if (!isPost) curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, "GET");
    } else {
        curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    }
    if (!ok) {
        result = CURLE_URL_MALFORMAT;
        return false;
    }

    if (curl_multi_add_handle(m_multi, easy) != CURLM_OK) return false;
    m_easy = easy;
    int running = 1;
    result = CURLE_OK;
    while (running > 0) {
        if (curl_multi_perform(m_multi, &running) != CURLM_OK) {
            result = CURLE_RECV_ERROR;
            break;
        }
        if (running == 0 || closing()) break;
        // Destroying the client wakes this wait, so an abandoned transfer stops at once.
        curl_multi_poll(m_multi, nullptr, 0, 1000, nullptr);
    }
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(m_multi, &left))
        if (message->msg == CURLMSG_DONE && message->easy_handle == easy) result = message->data.result;
    curl_multi_remove_handle(m_multi, easy);
    m_easy = nullptr;
    return true;
}

size_t Worker::onHeader(char* data, size_t size, size_t count, void* context) {
    // No exception may unwind through libcurl; returning 0 aborts the transfer instead.
    try {
        return onHeaderLine(*static_cast<Exchange*>(context), data, size * count);
    } catch (...) {
        return 0;
    }
}

size_t Worker::onHeaderLine(Exchange& exchange, char* data, size_t length) {
    if (exchange.worker.closing()) return 0;
    if (exchange.phase != Phase::Head) return length; // trailers after a chunked body
    std::string_view line(data, length);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.remove_suffix(1);
    if (line.substr(0, 5) == "HTTP/") exchange.head.clear(); // a new head follows an interim 1xx one
    exchange.head.append(line).append("\r\n");
    if (!line.empty()) return length;
    long status = 0;
    curl_easy_getinfo(exchange.worker.m_easy, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 100 && status < 200) {
        exchange.head.clear();
        return length;
    }
    return exchange.worker.onHeadComplete(exchange) ? length : 0;
}

bool Worker::onHeadComplete(Exchange& exchange) {
    RequestState& state = exchange.state;
    long status = 0;
    curl_easy_getinfo(m_easy, CURLINFO_RESPONSE_CODE, &status);
    if ((status == 301 || status == 302) && state.options[Nimbrel::FollowRedirect] &&
        equalsIgnoreCase(state.method, "GET")) {
        // Without a usable Location the redirect answer is all there is, so it is delivered.
        if (auto location = headerValue(exchange.head, "Location")) {
            if (auto target = combineUrl(state.firstUrl, *location)) {
                exchange.redirectTo = std::move(*target);
                exchange.phase = Phase::Redirect;
                return false;
            }
        }
    }
    auto encoding = headerValue(exchange.head, "Content-Encoding");
    bool gzip =
        state.options[Nimbrel::AcceptGzip] && zlib() && encoding && equalsIgnoreCase(*encoding, "gzip");
    exchange.response = std::make_unique<ResponseImpl>(state, static_cast<int>(status), exchange.head);
    ResponseImpl* response = exchange.response.get();
    bool wanted = state.notify([&](Nimbrel::HttpObserver& o) { return o.OnResponse(response); });
    if (!wanted || closing()) {
        exchange.phase = Phase::Dropped;
        return false;
    }
    int code = 0;
    if (!state.outputFile.empty()) {
        exchange.sink = makeFileSink(state.outputFile, gzip, code);
    } else {
        curl_off_t length = -1;
        curl_easy_getinfo(m_easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
        exchange.sink = makeMemorySink(gzip, length);
    }
    if (!exchange.sink) {
        exchange.phase = Phase::Dropped;
        state.notify([&](Nimbrel::HttpObserver& o) { o.OnResponseError(response, code); });
        return false;
    }
    exchange.phase = Phase::Body;
    return true;
}

size_t Worker::onBody(char* data, size_t size, size_t count, void* context) {
    auto& exchange = *static_cast<Exchange*>(context);
    const size_t length = size * count;
    if (exchange.phase != Phase::Body || exchange.worker.closing()) return 0;
    if (!exchange.sink->write(data, length)) {
        exchange.sinkFailed = true;
        return 0;
    }
    if (exchange.state.options[Nimbrel::NotifyData]) {
        ResponseImpl* response = exchange.response.get();
        exchange.state.notify(
            [&](Nimbrel::HttpObserver& o) { o.OnData(response, static_cast<unsigned>(length)); });
    }
    return length;
}

} // namespace nbhttp
