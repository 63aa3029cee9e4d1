// An HTTP peer on 127.0.0.1 for tests and benchmarks: it records every request head and body exactly as
// received and answers with exact bytes chosen by a handler, so malformed answers are as easy as good ones.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace yktest {

// One request as the server read it off the socket.
struct ReceivedRequest {
    std::string head;   // request line and header lines up to and including the empty line
    std::string body;   // Content-Length bytes after the head
    std::string method; // first word of the request line
    std::string target; // second word of the request line
    int connection = 0; // 1 for the first accepted connection, 2 for the next, ...
};

// What the server does with one request.
struct Reply {
    enum class Then {
        Close,     // close the connection after sending
        KeepAlive, // read the next request on the same connection
        Hang,      // send, then hold the connection open without another byte until the server stops
    };
    std::string bytes;                       // sent first, exactly
    std::shared_ptr<const std::string> body; // optional, sent after `bytes` without a copy
    Then then = Then::Close;
    int delayMs = 0; // wait this long before sending
    int pauseMs = 0; // wait this long between `bytes` and `body`, so the client reads them apart
};

// Starts listening at construction on an ephemeral port; each connection is served by a thread of its
// own. The destructor closes every connection and joins every thread.
class LoopbackServer {
public:
    using Handler = std::function<Reply(const ReceivedRequest&)>;

    explicit LoopbackServer(Handler handler);
    ~LoopbackServer();
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    unsigned short port() const { return m_port; }
    // "http://127.0.0.1:<port>" followed by `path`.
    std::string url(const std::string& path = "/") const;
    // Every complete request received so far, in arrival order.
    std::vector<ReceivedRequest> requests() const;
    // Connections accepted so far.
    int connections() const;
    // Waits until at least `count` requests arrived; false after `timeoutMs`.
    bool waitForRequests(size_t count, int timeoutMs) const;

private:
    void acceptLoop();
    void serve(int fd, int connection);

    Handler m_handler;
    int m_listenFd = -1;
    unsigned short m_port = 0;
    mutable std::mutex m_lock;
    mutable std::condition_variable m_arrived;
    std::vector<ReceivedRequest> m_requests;
    std::vector<int> m_openFds;
    int m_serving = 0; // connection threads still running; they are detached and counted instead
    mutable std::condition_variable m_idle;
    int m_connections = 0;
    bool m_stopping = false;
    std::thread m_acceptThread;
};

// A complete response with a Content-Length header added after `headers` (each "Name: value").
std::string httpResponse(int status, const std::vector<std::string>& headers, const std::string& body);

// A port on 127.0.0.1 that nothing listens on (bound, then released).
unsigned short unusedPort();

} // namespace yktest
