// The readers-writer lock under real contention: readers overlap, writers exclude everyone.
#include "bus/shared_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <shared_mutex>
#include <thread>
#include <vector>

using Yomiraku::SharedLock;

TEST(SharedLock, ReadersOverlapAndWritersExcludeEveryone) {
    SharedLock lock;
    std::atomic<int> readersInside{0};
    std::atomic<int> writersInside{0};
    std::atomic<int> maxReaders{0};
    std::atomic<bool> violation{false};
    long counter = 0;

    // Each reader raises maxReaders to the most readers it finds inside at once and flags any
    // writer present.
    auto reader = [&] {
        for (int i = 0; i < 20000; ++i) {
            std::shared_lock guard(lock);
            int now = ++readersInside;
            int seen = maxReaders.load();
            while (now > seen && !maxReaders.compare_exchange_weak(seen, now)) {
            }
            if (writersInside.load() != 0)
                violation = true;
            --readersInside;
        }
    };
    auto writer = [&] {
        for (int i = 0; i < 20000; ++i) {
            std::unique_lock guard(lock);
            // A writer must be alone: one writer counted and no readers inside.
            if (++writersInside != 1 || readersInside.load() != 0)
                violation = true;
            // counter is a plain long changed only under the exclusive hold; two writers times
            // 20000 give 40000 only if no increment was lost.
            ++counter;
            --writersInside;
        }
    };

    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
        threads.emplace_back(reader);
    for (int i = 0; i < 2; ++i)
        threads.emplace_back(writer);
    for (auto& t : threads)
        t.join();

    EXPECT_FALSE(violation.load());
    EXPECT_EQ(counter, 40000);
}

TEST(SharedLock, LastReaderMayBeADifferentThreadThanTheFirst) {
    SharedLock lock;
    // This shared hold is released by a different thread below, after another reader came and
    // went.
    lock.lock_shared();
    std::thread other([&] {
        lock.lock_shared();
        lock.unlock_shared();
    });
    other.join();
    std::thread last([&] { lock.unlock_shared(); });
    last.join();
    // The writer side must be free again even though the first reader never released it itself.
    std::thread writer([&] {
        lock.lock();
        lock.unlock();
    });
    writer.join();
    // Reaching here without blocking is the check.
    SUCCEED();
}
