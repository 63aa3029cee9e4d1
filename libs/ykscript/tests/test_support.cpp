// Test helpers; see test_support.h.
#include "test_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

namespace yktest {

namespace {
// Code page 0 follows the locale; the tests expect the usual UTF-8 one.
const bool g_utf8Locale = setenv("LC_ALL", "C.UTF-8", 1) == 0;
} // namespace

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    // The extra parentheses around the first iterator stop this from being parsed as a function
    // declaration. The file is read in binary mode, so bytes come back untranslated. An empty file
    // gives an empty string; an unopenable one throws.
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// For example, fixture("a.lua") reads YK_TEST_SCRIPTS + "/a.lua"; read errors from readFile
// propagate unchanged.
std::string fixture(const std::string& name) {
    return readFile(std::string(YK_TEST_SCRIPTS) + "/" + name);
}

Yomiraku::Script* loadSource(const std::string& source, std::string* error) {
    TextReader reader(source);
    StrObject errorText;
    Yomiraku::Script* script = YkDevLoadScript(&reader, &errorText);
    // The error text is copied whether or not the load succeeded, and only when the caller passed
    // a place for it.
    if (error != nullptr) *error = errorText.value;
    return script;
}

namespace {

// Strings are hex-encoded so that any bytes, quotes and control characters included, reach run()
// inside the host's JSON reply without escaping.
const char* kHarness = R"lua(
local function hex(s)
  return (s:gsub(".", function(c) return string.format("%02x", c:byte()) end))
end
function Yomiraku_ParseInfo(url, chunk)
  local f = assert(load(chunk))
  local v = f()
  local t = type(v)
  if t == "nil" then return { name = "nil" } end
  if t == "string" then return { name = "string:" .. hex(v) } end
  if t == "number" or t == "boolean" then return { name = t .. ":" .. tostring(v) } end
  return { name = t }
end
)lua";

// Decodes two hex digits per byte; a trailing odd digit is ignored, so "6869" gives "hi" and "414"
// gives "A".
std::string unhex(const std::string& text) {
    std::string out;
    for (size_t i = 0; i + 1 < text.size(); i += 2)
        out.push_back(static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16)));
    return out;
}

} // namespace

Yomiraku::Script* loadHarness(const std::string& source) {
    // The harness is appended, so its Yomiraku_ParseInfo is defined after anything in the source
    // and replaces it. The harness text begins with a newline, so the source's last line never
    // runs into it.
    return loadSource(source + kHarness);
}

std::string run(Yomiraku::Script* script, const std::string& chunk) {
    StrObject out;
    int code = script->ParseInfo(&out, "http://site.test/", chunk.c_str(), chunk.size());
    if (code != Yomiraku::kScriptSuccess) {
        StrObject error;
        script->GetErrorText(&error);
        return "error " + std::to_string(code) + ": " + error.value;
    }
    // {"name":"..."}; the described value is hex for strings, so no escapes appear.
    const std::string prefix = "{\"name\":\"";
    // Strips the 9-character prefix and the closing two characters, e.g. {"name":"number:5"}
    // becomes number:5.
    std::string name = out.value.substr(prefix.size(), out.value.size() - prefix.size() - 2);
    // rfind at position 0 is a prefix test: "string:6869" becomes "string:hi".
    if (name.rfind("string:", 0) == 0) return "string:" + unhex(name.substr(7));
    return name;
}

LoopbackServer::LoopbackServer(std::map<std::string, Reply> routes) : m_routes(std::move(routes)) {
    m_listener = socket(AF_INET, SOCK_STREAM, 0);
    int yes = 1;
    setsockopt(m_listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    // Value-initialisation leaves sin_port 0, so the kernel picks a free port, read back below
    // through getsockname.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(m_listener, 16) != 0)
        throw std::runtime_error("cannot listen on loopback");
    socklen_t length = sizeof address;
    getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length);
    m_port = ntohs(address.sin_port);
    // Started last, so serve() sees a listening socket and m_port is already set.
    m_thread = std::thread([this] { serve(); });
}

LoopbackServer::~LoopbackServer() {
    m_stop = true;
    // serve() polls in 50 ms slices, so the join waits about one slice plus any answer in
    // progress. An answer can itself wait up to 2 s for a head.
    m_thread.join();
    close(m_listener);
    // m_parked is filled by the server thread without a lock, so it is only touched after the
    // join.
    for (int client : m_parked)
        close(client);
}

std::string LoopbackServer::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(m_port) + path;
}

std::vector<std::string> LoopbackServer::requests() {
    // Copied under the lock because the server thread appends while tests read.
    std::lock_guard lock(m_mutex);
    return m_requests;
}

void LoopbackServer::serve() {
    while (!m_stop) {
        pollfd ready{m_listener, POLLIN, 0};
        // The timeout lets the loop recheck m_stop; connections are answered one at a time on this
        // thread.
        if (poll(&ready, 1, 50) <= 0) continue;
        int client = accept(m_listener, nullptr, nullptr);
        if (client >= 0) answer(client);
    }
}

void LoopbackServer::answer(int client) {
    std::string head;
    char buffer[4096];
    // Reads until the blank line ending the head, 2 s of silence or peer close. Bytes past the
    // head that arrived in the same reads are kept in the recorded head.
    while (head.find("\r\n\r\n") == std::string::npos) {
        pollfd ready{client, POLLIN, 0};
        if (poll(&ready, 1, 2000) <= 0) break;
        ssize_t got = recv(client, buffer, sizeof buffer, 0);
        if (got <= 0) break;
        head.append(buffer, static_cast<size_t>(got));
    }
    std::string path;
    std::istringstream line(head);
    std::string method;
    // "GET /a?x HTTP/1.1" yields "/a?x"; the query is part of the key that must match a route.
    line >> method >> path;
    {
        std::lock_guard lock(m_mutex);
        m_requests.push_back(head);
    }
    // The default reply is used when no route matches the path.
    Reply reply{404, "not here", false, false};
    if (auto it = m_routes.find(path); it != m_routes.end()) reply = it->second;
    if (reply.silent) {
        m_parked.push_back(client);
        return;
    }
    std::string response =
        "HTTP/1.1 " + std::to_string(reply.status) + (reply.status == 200 ? " OK" : " Other") +
        "\r\nContent-Length: " + std::to_string(reply.body.size() + (reply.truncated ? 100 : 0)) +
        "\r\nConnection: close\r\n\r\n" + reply.body;
    size_t sent = 0;
    while (sent < response.size()) {
        // MSG_NOSIGNAL turns a write to an already-closed client into an error instead of a
        // SIGPIPE.
        ssize_t n = send(client, response.data() + sent, response.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
    }
    close(client);
}

int closedPort() {
    // Binds port 0 to obtain a free port, then closes it, so nothing listens there afterwards.
    int probe = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
    close(probe);
    return ntohs(address.sin_port);
}

} // namespace yktest
