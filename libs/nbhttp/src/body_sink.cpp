// Body sinks. Memory bodies are decoded once from the size in the gzip trailer, so no intermediate
// copies are made; file bodies are decoded in small steps so a large download never sits in memory.
#include "body_sink.h"

#include "nimbrel/http.h"
#include "zlib_binding.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <fcntl.h>
#include <new>
#include <sys/mman.h>
#include <unistd.h>

namespace nbhttp {
namespace {

// Deflate cannot expand data by more than about 1032 to 1; a trailer claiming more is corrupt, and
// trusting it would let a few bytes from a server demand gigabytes of memory.
constexpr unsigned long long kMaxDeflateRatio = 1032;
constexpr size_t kFileStep = 4096;

class MemorySink final : public BodySink {
public:
    MemorySink(bool gzip, long long expectedSize) : m_gzip(gzip) {
        // Reserving avoids repeated regrowth of large bodies; a lying length must not fail the request.
        constexpr long long kMaxReserve = 512LL << 20;
        if (expectedSize > 0) {
            try {
                m_data.reserve(static_cast<size_t>(std::min(expectedSize, kMaxReserve)));
                adviseLargePages(m_data.data(), m_data.capacity());
            } catch (const std::bad_alloc&) {
            }
        }
    }

    bool write(const char* data, size_t size) override {
        try {
            m_data.insert(m_data.end(), data, data + size);
        } catch (const std::bad_alloc&) {
            return false;
        }
        return true;
    }

    bool finish(std::vector<char>& body, int& code) override {
        if (!m_gzip) {
            body.swap(m_data);
            return true;
        }
        if (!gunzipWhole(m_data, body)) {
            code = Nimbrel::DecoderFailed;
            return false;
        }
        return true;
    }

private:
    bool m_gzip;
    std::vector<char> m_data;
};

class FileSink final : public BodySink {
public:
    FileSink(int fd, bool gzip) : m_fd(fd), m_gzip(gzip) {}
    ~FileSink() override {
        if (m_inflating) zlib()->inflateEnd(&m_stream);
        if (m_fd >= 0) ::close(m_fd);
    }

    bool startDecoder() {
        const ZlibApi* z = zlib();
        m_inflating = z && z->initInflate(m_stream);
        return m_inflating;
    }

    bool write(const char* data, size_t size) override {
        if (!m_gzip) {
            writeAll(data, size);
            return true;
        }
        if (m_streamEnded || m_decodeFailed) return true;
        m_stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
        m_stream.avail_in = static_cast<uInt>(size);
        // Also loop while the output step came back full: zlib may hold decoded bytes that still fit
        // nowhere, and at the last block nothing else would ever collect them.
        do {
            char out[kFileStep];
            m_stream.next_out = reinterpret_cast<Bytef*>(out);
            m_stream.avail_out = kFileStep;
            int rc = zlib()->inflate(&m_stream, Z_NO_FLUSH);
            writeAll(out, kFileStep - m_stream.avail_out);
            if (rc == Z_STREAM_END) {
                m_streamEnded = true;
                break;
            }
            // The block was used up exactly as the last step filled: zlib has nothing more to give until
            // the next block arrives, which it reports as a buffer error, not as bad data.
            if (rc == Z_BUF_ERROR && m_stream.avail_in == 0) break;
            if (rc != Z_OK) {
                m_decodeFailed = true;
                break;
            }
        } while (m_stream.avail_in > 0 || m_stream.avail_out == 0);
        return true;
    }

    bool finish(std::vector<char>&, int& code) override {
        bool decoded = !m_gzip || (m_streamEnded && !m_decodeFailed);
        int fd = m_fd;
        m_fd = -1;
        bool closed = ::close(fd) == 0;
        if (!decoded) {
            code = Nimbrel::DecoderFailed;
            return false;
        }
        if (m_writeFailed || !closed) {
            code = Nimbrel::FileFailed;
            return false;
        }
        return true;
    }

private:
    void writeAll(const char* data, size_t size) {
        while (size > 0 && !m_writeFailed) {
            ssize_t n = ::write(m_fd, data, size);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                m_writeFailed = true;
                return;
            }
            data += n;
            size -= static_cast<size_t>(n);
        }
    }

    int m_fd;
    bool m_gzip;
    z_stream m_stream{};
    bool m_inflating = false;
    bool m_streamEnded = false;
    bool m_decodeFailed = false;
    bool m_writeFailed = false;
};

} // namespace

// A large body fills hundreds of megabytes; large pages cut the cost of faulting them in many times
// over. Only a hint: where the system has no such advice, nothing changes.
void adviseLargePages(void* data, size_t size) {
#ifdef MADV_HUGEPAGE
    constexpr uintptr_t kLargePage = 2u << 20;
    uintptr_t begin = (reinterpret_cast<uintptr_t>(data) + kLargePage - 1) & ~(kLargePage - 1);
    uintptr_t end = (reinterpret_cast<uintptr_t>(data) + size) & ~(kLargePage - 1);
    if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#endif
}

bool gunzipWhole(const std::vector<char>& data, std::vector<char>& out) {
    const ZlibApi* z = zlib();
    if (!z || data.size() < 4 || data.size() > UINT_MAX) return false;
    const auto* tail = reinterpret_cast<const unsigned char*>(data.data() + data.size() - 4);
    unsigned long long size =
        tail[0] | (tail[1] << 8) | (tail[2] << 16) | (static_cast<unsigned>(tail[3]) << 24);
    if (size == 0) {
        out.clear();
        return true;
    }
    if (size > data.size() * kMaxDeflateRatio) return false;
    try {
        out.resize(size);
    } catch (const std::bad_alloc&) {
        return false;
    }
    z_stream stream{};
    if (!z->initInflate(stream)) return false;
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(size);
    int rc = z->inflate(&stream, Z_NO_FLUSH);
    bool complete = rc == Z_STREAM_END && stream.total_out == size;
    z->inflateEnd(&stream);
    if (!complete) out.clear();
    return complete;
}

std::unique_ptr<BodySink> makeMemorySink(bool gzip, long long expectedSize) {
    return std::make_unique<MemorySink>(gzip, expectedSize);
}

std::unique_ptr<BodySink> makeFileSink(const std::string& path, bool gzip, int& code) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        code = Nimbrel::FileFailed;
        return nullptr;
    }
    auto sink = std::make_unique<FileSink>(fd, gzip);
    if (gzip && !sink->startDecoder()) {
        code = Nimbrel::DecoderFailed;
        return nullptr;
    }
    return sink;
}

} // namespace nbhttp
