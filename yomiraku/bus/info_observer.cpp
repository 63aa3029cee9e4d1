// Starting the background part of an info bar's work.
#include "bus/info_observer.h"

#include "bus/message_bus.h"
#include "bus/messages.h"

#include <system_error>
#include <thread>

bool YkInfoObserver::startDetachedThread(std::function<void()> job) {
    try {
        std::thread(std::move(job)).detach();
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

bool YkInfoObserver::startWork(MessageBus& bus, std::intptr_t argument, ThreadStarter startThread) {
    // The message is made before the thread so that a failed start leaves nothing behind.
    auto* done = new msg_async_work(this, argument);
    const bool started = startThread([this, &bus, done, argument] {
        run(argument);
        // The dialog may have gone meanwhile; then nobody else will free the message.
        if (!bus.post(infoBarId, done))
            delete done;
    });
    if (!started)
        delete done;
    return started;
}
