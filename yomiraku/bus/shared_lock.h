// The readers-writer lock shared by the bus tables, the settings cache, the downloader's task
// lists and the script registry.
#pragma once

#include <atomic>
#include <mutex>

#include "bus/semaphore.h"

namespace Yomiraku {

// Readers pass through a short critical section; the first reader takes the one-count semaphore
// and the last one releases it, so a writer (who waits on the semaphore alone) excludes them all.
// A semaphore rather than a mutex because the last reader out is often not the first one in.
// While other readers are inside, the semaphore is already held for the group, so a reader that
// merely joins or leaves such a group only moves the count and skips the critical section; only
// the first-in and last-out transitions need it. Readers are preferred: a steady stream of them
// can keep a writer waiting.
// The std-style names make it usable with std::shared_lock and std::unique_lock.
class SharedLock {
public:
    SharedLock() = default;
    SharedLock(const SharedLock&) = delete;
    SharedLock& operator=(const SharedLock&) = delete;

    void lock_shared() {
        if (joinGroup())
            return;
        std::lock_guard guard(m_readerGate);
        if (joinGroup())
            return;
        // Count is 0 and only the gate holder may raise it from 0, so we are the first reader.
        m_writer.acquire();
        m_readers.store(1, std::memory_order_release);
    }

    void unlock_shared() {
        if (leaveGroup())
            return;
        std::lock_guard guard(m_readerGate);
        if (leaveGroup())
            return;
        // We are the last reader inside; nobody can join without the gate while the count is 1
        // except through joinGroup, which the exchange below would then see.
        int one = 1;
        while (!m_readers.compare_exchange_weak(one, 0, std::memory_order_acq_rel)) {
            if (one > 1 && leaveGroup())
                return;
            one = 1;
        }
        m_writer.release();
    }

    void lock() { m_writer.acquire(); }
    void unlock() { m_writer.release(); }

private:
    // Adds a reader when others are already inside (count > 0); false when the count is 0.
    bool joinGroup() {
        int n = m_readers.load(std::memory_order_relaxed);
        while (n > 0)
            if (m_readers.compare_exchange_weak(n, n + 1, std::memory_order_acquire))
                return true;
        return false;
    }
    // Removes a reader when at least one other stays inside (count > 1); false otherwise.
    bool leaveGroup() {
        int n = m_readers.load(std::memory_order_relaxed);
        while (n > 1)
            if (m_readers.compare_exchange_weak(n, n - 1, std::memory_order_release))
                return true;
        return false;
    }

    std::mutex m_readerGate;
    std::atomic<int> m_readers{0};
    Semaphore m_writer{1};
};

} // namespace Yomiraku
