// A counting semaphore on a mutex and a condition variable, used where one thread may release
// what another acquired (the readers-writer lock, completion signals).
#pragma once

#include <condition_variable>
#include <mutex>

namespace Yomiraku {

// std::counting_semaphore in the GCC 12 runtime can miss a wake-up and sleep for ever under
// contention, so the bus, the store and everything above them use this instead.
class Semaphore {
public:
    explicit Semaphore(int count) : m_count(count) {}
    Semaphore(const Semaphore&) = delete;
    Semaphore& operator=(const Semaphore&) = delete;

    void acquire() {
        std::unique_lock guard(m_mutex);
        m_available.wait(guard, [this] { return m_count > 0; });
        --m_count;
    }

    // Notifies while still holding the mutex: a waiter whose semaphore lives on its own stack may
    // return from acquire() and destroy it the moment the mutex is free.
    void release() {
        std::lock_guard guard(m_mutex);
        ++m_count;
        m_available.notify_one();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_available;
    int m_count;
};

} // namespace Yomiraku
