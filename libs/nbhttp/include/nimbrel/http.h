// Callback-driven HTTP/1.1 client for plain http:// URLs, shared by the program and the script host.
// A client runs its requests on worker threads of its own; results arrive through an HttpObserver.
// Text is UTF-8 (file names included); the library passes URL and header bytes through unchanged.
#pragma once

#include <memory>
#include <new>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#if defined(_WIN32)
#define NB_HTTP_API __declspec(dllexport)
#else
#define NB_HTTP_API __attribute__((visibility("default")))
#endif

namespace Nimbrel {

// Caller-side output buffer: variable-length results are copied into it, never handed out as pointers.
class Buffer {
public:
    // Makes the buffer exactly `size` bytes long and returns its first byte; null means "cannot".
    // The library then copies exactly `size` bytes and adds no terminator.
    virtual char* Allocate(unsigned size) = 0;

protected:
    ~Buffer() = default;
};

// Buffer over a string: grows with NUL bytes or truncates; `value` holds the result.
template <typename Char> class StringBuffer final : public Buffer {
public:
    char* Allocate(unsigned size) override {
        if (size % sizeof(Char) != 0) return nullptr;
        try {
            value.resize(size / sizeof(Char));
        } catch (...) {
            return nullptr;
        }
        return reinterpret_cast<char*>(value.data());
    }
    std::basic_string<Char> value;
};

// Allocator that leaves new elements default-initialised instead of zeroed. Allocate's bytes are all
// overwritten at once by the library, and clearing a body of hundreds of megabytes first would cost
// about as much as receiving it.
template <typename T> class DefaultInitAllocator : public std::allocator<T> {
public:
    template <typename U> struct rebind {
        using other = DefaultInitAllocator<U>;
    };
    DefaultInitAllocator() noexcept = default;
    template <typename U> DefaultInitAllocator(const DefaultInitAllocator<U>&) noexcept {}

    template <typename U> void construct(U* at) noexcept(std::is_nothrow_default_constructible_v<U>) {
        ::new (static_cast<void*>(at)) U;
    }
    template <typename U, typename... Args> void construct(U* at, Args&&... args) {
        ::new (static_cast<void*>(at)) U(std::forward<Args>(args)...);
    }
};

// Buffer over a vector of plain values; `value` holds the result. Bytes that Allocate adds are not
// cleared: they are meant to be written by whoever asked for them.
template <typename T> class PODBuffer final : public Buffer {
public:
    char* Allocate(unsigned size) override {
        if (size % sizeof(T) != 0) return nullptr;
        try {
            value.resize(size / sizeof(T));
        } catch (...) {
            return nullptr;
        }
        // An empty vector may have no storage; callers still get a usable, non-null pointer.
        return value.empty() ? reinterpret_cast<char*>(&m_empty) : reinterpret_cast<char*>(value.data());
    }
    std::vector<T, DefaultInitAllocator<T>> value;

private:
    T m_empty{};
};

// Per-request switches for Http::Request::SetOption.
enum HttpOption : unsigned {
    FollowRedirect = 0, // default on: a GET answered by 301 or 302 is repeated against its Location
    NotifyData = 1,     // default off: OnData after every block of body bytes
    AcceptGzip = 2,     // default on: offer "Accept-Encoding: gzip,deflate" and decode gzip (needs zlib)
};

// Codes passed to HttpObserver::OnRequestError and OnResponseError.
enum HttpError : int {
    ConnectFailed = 0, // OnRequestError: the connection to the host could not be made
    OpenFailed = 1,    // OnRequestError: the request could not be opened (for example a URL libcurl refuses)
    FileFailed = 2,    // OnResponseError: the output file could not be created or written
    SendFailed = 3,    // OnRequestError: sending failed or no response head arrived; also a redirect loop
    ReadFailed = 4, // OnRequestError: reading the body failed midway; OnComplete follows with the part read
    DecoderFailed = 5, // OnResponseError: the gzip body could not be decoded
};

// Argument of Http::Request::Send.
enum SendMode : int {
    SharedWorker = 0, // queue on the client's single worker thread, in order of arrival
    OwnThread = 1,    // run on a thread of its own that ends after the request
};

class HttpObserver;

// The client. Created by NbHttpCreate, destroyed by NbHttpDestroy. Its operations may be called from any
// thread.
class Http {
public:
    class Request;
    class Response;

    // Sets the proxy for requests sent afterwards: "host" or "host:port" (port 0 and 80 give the bare host).
    // The user name is kept when non-empty, the password only with a user name. False and no change for an
    // empty host.
    virtual bool SetProxy(const char* host, unsigned short port, const char* user, const char* password) = 0;
    // Creates a request with default options; null for an empty method or URL, a URL not starting with
    // "http://" (any case) or with nothing after it, or a null observer. Stores the new id in *id if given.
    // Only GET and POST (any case) are carried out; other methods end without any callback.
    virtual Request* CreateRequest(const char* method, const char* url, HttpObserver* observer, int* id) = 0;
    // Detaches a live request from its observer: no callback reaches that observer once this returns (a
    // callback running on another thread is waited for; calling it from a callback is fine). The transfer
    // runs on and keeps only a 200 body. False for an unknown id.
    virtual bool CancelRequest(int id) = 0;

protected:
    // Only NbHttpDestroy destroys a client.
    virtual ~Http() = default;
};

// A request being set up. Belongs to the caller from CreateRequest until Send, which always consumes it.
// Setup calls may come from any one thread at a time.
class Http::Request {
public:
    // Copies the current URL (after redirects, the one being fetched); false if empty or Allocate failed.
    virtual bool GetUrl(Buffer* out) = 0;
    // Sets a HttpOption; false for an option number above 2.
    virtual bool SetOption(unsigned option, bool on) = 0;
    // Adds a header; a name already present (ASCII case ignored) gets the new value but keeps its first
    // spelling and position. Headers go out in first-set order. False for a null or empty name, a null
    // value, or a name or value holding CR, LF (or a colon in the name), which would forge header lines.
    virtual bool SetHeader(const char* name, const char* value) = 0;
    // The body becomes a copy of these bytes (sent whatever the method); false for null data or size 0.
    virtual bool SetPostData(const void* data, unsigned size) = 0;
    // The body goes to this file (created or truncated when the body begins) instead of memory; false for
    // a null or empty path or an existing directory. A file that cannot be created is reported later (code
    // 2).
    virtual bool SetOutputFile(const char* path) = 0;
    // The caller's value carried with the request; 0 by default.
    virtual int GetParam() = 0;
    // Stores the caller's value, visible on the response; returns true.
    virtual bool SetParam(int value) = 0;
    // Mode 0 or 1 (SendMode): hands the request to a worker and returns true. Any other mode destroys the
    // request unsent and returns false. The caller's pointer is invalid afterwards in every case.
    virtual bool Send(int mode) = 0;

protected:
    ~Request() = default;
};

// The answer to a request; owned by the library and valid only during the callback it is passed to.
class Http::Response {
public:
    // The URL first given to CreateRequest.
    virtual bool GetUrl(Buffer* out) = 0;
    // The URL that produced this response (differs from GetUrl after redirects).
    virtual bool GetEffectiveUrl(Buffer* out) = 0;
    // The numeric HTTP status code; 0 if it could not be read.
    virtual int GetStatus() = 0;
    // The raw head: status line and header lines each ended by CR LF, then the empty line; false if empty.
    virtual bool GetHeaders(Buffer* out) = 0;
    // The decoded body, in OnComplete only; false with an output file, an empty body or a failed Allocate.
    virtual bool GetContent(Buffer* out) = 0;
    // The request's caller value.
    virtual int GetParam() = 0;
    // The request's id, the same across redirects.
    virtual int GetRequestId() = 0;

protected:
    ~Response() = default;
};

// Implemented by callers. Every callback runs on a worker thread of the client, never the caller's thread.
// For one request exactly one of these sequences happens: OnRequestError; OnResponse returning false;
// OnResponse returning true, OnData*, [OnRequestError(4)], then OnResponseError or OnComplete.
class HttpObserver {
public:
    // A request step failed (codes 0, 1, 3, 4). `request` is read-only: only GetUrl and GetParam work.
    virtual void OnRequestError(Http::Request* request, int code) {}
    // Storing the body failed (codes 2, 5).
    virtual void OnResponseError(Http::Response* response, int code) {}
    // Status and head have arrived (not for a followed redirect); true receives the body, false drops it.
    virtual bool OnResponse(Http::Response* response) { return true; }
    // After each block of body bytes, with NotifyData on; `bytes` is the block's size.
    virtual void OnData(Http::Response* response, unsigned bytes) {}
    // The body was received and stored; `file` is the output file name, or null for a body in memory.
    virtual void OnComplete(Http::Response* response, const char* file) {}

protected:
    ~HttpObserver() = default;
};

} // namespace Nimbrel

extern "C" {
// Creates a client; a null or empty agent becomes "Nimbrel HTTP Client". The agent goes out as the
// User-Agent header unless a request sets its own. Null when memory runs out.
NB_HTTP_API Nimbrel::Http* NbHttpCreate(const char* userAgent);
// Destroys *client (if not null) and sets it to null; false only for a null argument. Queued requests are
// dropped unrun, running transfers are aborted, and no callback reaches any observer once it returns.
NB_HTTP_API bool NbHttpDestroy(Nimbrel::Http** client);
}
