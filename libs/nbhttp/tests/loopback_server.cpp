// Thread-per-connection loopback peer; simple on purpose, since tests need exactness, not scale.
#include "loopback_server.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdexcept>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

namespace yktest {
namespace {

// Loops because send may write fewer bytes than asked, resuming after an EINTR; MSG_NOSIGNAL turns
// a vanished peer into an error return instead of SIGPIPE. Any other error, or a zero return,
// gives false.
bool sendAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// Only text after a CRLF is checked, so the request line never matches, and the name compares
// case-insensitively. Example: for "POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\n", stoul reads "
// 5\r\n\r\n" and gives 5, skipping the leading space and stopping at the CR. Without the header
// the result is 0.
size_t contentLength(const std::string& head) {
    size_t pos = 0;
    while ((pos = head.find("\r\n", pos)) != std::string::npos) {
        pos += 2;
        static const char kName[] = "content-length:";
        if (head.size() - pos > sizeof(kName) - 1 &&
            strncasecmp(head.c_str() + pos, kName, sizeof(kName) - 1) == 0)
            return std::stoul(head.substr(pos + sizeof(kName) - 1));
    }
    return 0;
}

} // namespace

LoopbackServer::LoopbackServer(Handler handler) : m_handler(std::move(handler)) {
    m_listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    ::setsockopt(m_listenFd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    // The zeroed sin_port asks bind for an ephemeral port, which getsockname then writes back into
    // address.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (::bind(m_listenFd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(m_listenFd, 64) != 0 ||
        ::getsockname(m_listenFd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(m_listenFd);
        throw std::runtime_error("loopback server cannot listen");
    }
    m_port = ntohs(address.sin_port);
    // Started last, so acceptLoop only ever sees a listening socket and a set m_port.
    m_acceptThread = std::thread([this] { acceptLoop(); });
}

// Order matters: shutting down under the lock wakes accept4 and every recv; joining the accept
// thread stops new serve threads, so m_serving can only fall; the listening descriptor is closed
// only after that, so its number cannot be reused while accept4 might still use it.
LoopbackServer::~LoopbackServer() {
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_stopping = true;
        // shutdown wakes the blocked accept and every blocked read without racing a close.
        ::shutdown(m_listenFd, SHUT_RDWR);
        for (int fd : m_openFds)
            ::shutdown(fd, SHUT_RDWR);
    }
    m_acceptThread.join();
    std::unique_lock<std::mutex> guard(m_lock);
    m_idle.wait(guard, [&] { return m_serving == 0; });
    ::close(m_listenFd);
}

std::string LoopbackServer::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(m_port) + path;
}

// Returns a copy taken under the lock, so callers never see the vector while a serve thread
// appends.
std::vector<ReceivedRequest> LoopbackServer::requests() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_requests;
}

int LoopbackServer::connections() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_connections;
}

// m_arrived is notified by serve after each recorded request; the predicate's value is returned,
// so a timeout still gives true when the count was reached.
bool LoopbackServer::waitForRequests(size_t count, int timeoutMs) const {
    std::unique_lock<std::mutex> guard(m_lock);
    return m_arrived.wait_for(guard, std::chrono::milliseconds(timeoutMs),
                              [&] { return m_requests.size() >= count; });
}

void LoopbackServer::acceptLoop() {
    for (;;) {
        // accept4 blocks outside the lock, so the destructor can take the lock meanwhile;
        // m_stopping is checked afterwards under the lock, so a connection accepted during
        // shutdown is closed and never served.
        int fd = ::accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        std::lock_guard<std::mutex> guard(m_lock);
        if (m_stopping) {
            if (fd >= 0) ::close(fd);
            return;
        }
        if (fd < 0) {
            // Any other accept error ends the loop for good.
            if (errno == EINTR || errno == ECONNABORTED) continue;
            return;
        }
        int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
        m_openFds.push_back(fd);
        // Numbers connections from 1 in accept order.
        int connection = ++m_connections;
        // Detached so a long-lived server (a fuzzer's) does not pile up finished threads.
        std::thread([this, fd, connection] { serve(fd, connection); }).detach();
        // Still under m_lock, so the detached thread's decrement at the end of serve, which needs
        // the same lock, cannot come before this increment.
        ++m_serving;
    }
}

void LoopbackServer::serve(int fd, int connection) {
    std::string pending;
    char chunk[65536];
    bool open = true;
    while (open) {
        size_t headEnd;
        // Bytes beyond one request stay in pending, so pipelined requests are parsed on later
        // iterations without another recv.
        while ((headEnd = pending.find("\r\n\r\n")) == std::string::npos) {
            ssize_t n = ::recv(fd, chunk, sizeof(chunk), 0);
            if (n <= 0) {
                open = false;
                break;
            }
            pending.append(chunk, static_cast<size_t>(n));
        }
        if (!open) break;
        ReceivedRequest request;
        request.connection = connection;
        request.head = pending.substr(0, headEnd + 4);
        size_t bodySize = contentLength(request.head);
        while (pending.size() < headEnd + 4 + bodySize) {
            ssize_t n = ::recv(fd, chunk, sizeof(chunk), 0);
            // If the peer closes early, the body is whatever arrived; substr below then returns
            // the shorter tail.
            if (n <= 0) break;
            pending.append(chunk, static_cast<size_t>(n));
        }
        request.body = pending.substr(headEnd + 4, bodySize);
        pending.erase(0, std::min(pending.size(), headEnd + 4 + bodySize));
        // Example: for "GET /a HTTP/1.1", space is 3, method is "GET", and the target length is 6
        // - 3 - 1 = 2, giving "/a".
        size_t space = request.head.find(' ');
        request.method = request.head.substr(0, space);
        request.target = request.head.substr(space + 1, request.head.find(' ', space + 1) - space - 1);

        // Runs without the lock, so handlers for different connections may run at once; the
        // request is recorded only after the handler returns.
        Reply reply = m_handler(request);
        {
            std::lock_guard<std::mutex> guard(m_lock);
            m_requests.push_back(request);
        }
        m_arrived.notify_all();
        if (reply.delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(reply.delayMs));
        bool sent = sendAll(fd, reply.bytes.data(), reply.bytes.size());
        if (sent && reply.body) {
            if (reply.pauseMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(reply.pauseMs));
            sent = sendAll(fd, reply.body->data(), reply.body->size());
        }
        // KeepAlive falls through to the next loop iteration and reads the next request.
        if (!sent || reply.then == Reply::Then::Close) break;
        if (reply.then == Reply::Then::Hang) {
            // Read and discard until the peer or the server's shutdown ends the connection.
            while (::recv(fd, chunk, sizeof(chunk), 0) > 0) {
            }
            break;
        }
    }
    // The fd leaves m_openFds before it is closed, under the lock, so the destructor never shuts
    // down a descriptor number that was already released.
    std::lock_guard<std::mutex> guard(m_lock);
    std::erase(m_openFds, fd);
    ::close(fd);
    --m_serving;
    m_idle.notify_all();
}

std::string httpResponse(int status, const std::vector<std::string>& headers, const std::string& body) {
    // The reason phrase is always "Status"; Content-Length is appended after the given headers, so
    // one passed in headers appears twice.
    std::string text = "HTTP/1.1 " + std::to_string(status) + " Status\r\n";
    for (const auto& header : headers)
        text += header + "\r\n";
    text += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    return text + body;
}

// Binds port 0 to learn an ephemeral port and releases it; nothing holds the port after return.
unsigned short unusedPort() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

} // namespace yktest
