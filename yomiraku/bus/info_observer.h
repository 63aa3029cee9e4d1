// Background work driven by the please-wait dialog (the info bar): the work runs on a thread of its
// own and reports back to the dialog through the bus. Qt-free; the dialog itself is YkInfoBar.
#pragma once

#include <cstdint>
#include <functional>

class MessageBus;

// Base of a piece of work that an info bar runs modally.
class YkInfoObserver {
public:
    /// On the work thread: the background part.
    virtual void run(std::intptr_t argument) = 0;
    /// On the dialog's thread, after run has returned.
    virtual void complete(std::intptr_t argument) = 0;
    /// On the dialog's thread when the dialog opens; usually calls startWork.
    virtual void start() = 0;
    /// On the dialog's thread when the dialog goes away.
    virtual void stop() = 0;
    virtual ~YkInfoObserver() = default;

    /// The info bar's subscriber id, set by the info bar before start is called.
    int infoBarId = -1;

    /// Starts a thread for a job; false when no thread could be started (the job is then dropped).
    using ThreadStarter = bool (*)(std::function<void()> job);
    /// The usual starter: one detached std::thread.
    static bool startDetachedThread(std::function<void()> job);

    /// Starts the background part: a thread calls run(argument) and then posts "async_work" to the
    /// info bar, whose handler calls complete(argument). False when the thread cannot start.
    bool startWork(MessageBus& bus, std::intptr_t argument, ThreadStarter startThread = startDetachedThread);
};
