// The readers-writer lock shared by the bus tables, the settings cache, the downloader's task
// lists and the script registry.
#pragma once

#include <mutex>
#include <semaphore>

namespace Yomiraku {

// Readers pass through a short critical section; the first reader takes the one-count semaphore
// and the last one releases it, so a writer (who waits on the semaphore alone) excludes them all.
// A semaphore rather than a mutex because the last reader out is often not the first one in.
// The std-style names make it usable with std::shared_lock and std::unique_lock.
class SharedLock {
public:
    SharedLock() = default;
    SharedLock(const SharedLock&) = delete;
    SharedLock& operator=(const SharedLock&) = delete;

    void lock_shared() {
        std::lock_guard guard(m_readerGate);
        if (++m_readers == 1)
            m_writer.acquire();
    }

    void unlock_shared() {
        std::lock_guard guard(m_readerGate);
        if (--m_readers == 0)
            m_writer.release();
    }

    void lock() { m_writer.acquire(); }
    void unlock() { m_writer.release(); }

private:
    std::mutex m_readerGate;
    int m_readers = 0;
    std::binary_semaphore m_writer{1};
};

} // namespace Yomiraku
