// The bus tables, the hand-over rules and the reference counting of messages.
#include "bus/message_bus.h"

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>

// Where a blocked sender waits for its delivery to be settled.
struct YkSendWait {
    std::mutex mutex;
    std::condition_variable settled;
    bool done = false;
    bool delivered = false;
};

YkDelivery::YkDelivery(YkDelivery&& other) noexcept
    : m_message(std::exchange(other.m_message, nullptr)), m_handler(std::exchange(other.m_handler, nullptr)),
      m_call(std::move(other.m_call)), m_wait(std::exchange(other.m_wait, nullptr)),
      m_delivered(std::exchange(other.m_delivered, false)) {}

YkDelivery::~YkDelivery() {
    if (m_message) {
        // Only the last delivery may free the message, and never one the sender keeps.
        const bool keep = m_message->keep();
        if (m_message->m_refCount.fetch_sub(1, std::memory_order_acq_rel) == 1 && !keep)
            delete m_message;
    }
    if (m_wait) {
        std::lock_guard guard(m_wait->mutex);
        m_wait->delivered = m_delivered;
        m_wait->done = true;
        m_wait->settled.notify_all();
    }
}

int MessageBus::registerSubscriber(YkMsgWindow* window, YkMsgObserver* observer) {
    if (!window || !observer)
        return -1;
    std::unique_lock guard(m_lock);
    const int id = m_nextId++;
    m_subscribers[id] = Subscriber{window, observer};
    window->m_observer.store(observer, std::memory_order_release);
    observer->subscriberId = id;
    return id;
}

bool MessageBus::subscribe(int subscriberId, std::string_view name, YkMsgHandler handler) {
    if (!handler)
        return false;
    std::unique_lock guard(m_lock);
    if (!m_subscribers.contains(subscriberId))
        return false;
    auto it = m_handlers.find(name);
    if (it == m_handlers.end())
        it = m_handlers.emplace(std::string(name), std::vector<Entry>{}).first;
    it->second.push_back(Entry{handler, subscriberId});
    return true;
}

void MessageBus::unregisterSubscriber(int& subscriberId) {
    if (subscriberId < 0)
        return;
    {
        std::unique_lock guard(m_lock);
        for (auto& [name, entries] : m_handlers)
            std::erase_if(entries, [&](const Entry& e) { return e.subscriberId == subscriberId; });
        if (auto it = m_subscribers.find(subscriberId); it != m_subscribers.end()) {
            it->second.window->m_observer.store(nullptr, std::memory_order_release);
            m_subscribers.erase(it);
        }
    }
    subscriberId = -1;
}

YkMsgWindow* MessageBus::windowLocked(int subscriberId) const {
    auto it = m_subscribers.find(subscriberId);
    return it == m_subscribers.end() ? nullptr : it->second.window;
}

YkMsgHandler MessageBus::handlerFor(const std::string& name, int subscriberId) const {
    auto it = m_handlers.find(name);
    if (it == m_handlers.end())
        return nullptr;
    for (const Entry& e : it->second)
        if (e.subscriberId == subscriberId)
            return e.handler;
    return nullptr;
}

// The hand-over stays inside the reader section: a window can only leave the tables under the
// writer lock, so the window is still alive while its carrier is being queued.
bool MessageBus::post(int subscriberId, YkMsg* message) {
    if (!message)
        return false;
    std::shared_lock guard(m_lock);
    YkMsgWindow* window = windowLocked(subscriberId);
    if (!window)
        return false;
    YkMsgHandler handler = handlerFor(message->name(), subscriberId);
    if (!handler)
        return false;
    message->m_refCount.fetch_add(1, std::memory_order_relaxed);
    window->post(YkDelivery(message, handler));
    return true;
}

bool MessageBus::send(int subscriberId, YkMsg* message) {
    if (!message)
        return false;
    YkSendWait wait;
    {
        std::shared_lock guard(m_lock);
        YkMsgWindow* window = windowLocked(subscriberId);
        if (!window)
            return false;
        YkMsgHandler handler = handlerFor(message->name(), subscriberId);
        if (!handler)
            return false;
        message->m_refCount.fetch_add(1, std::memory_order_relaxed);
        if (!window->isOwnThread()) {
            window->post(YkDelivery(message, handler, &wait));
        } else {
            // On the window's own thread the handler runs right here, outside the lock, so it may
            // subscribe or register windows itself.
            guard.unlock();
            YkDelivery delivery(message, handler);
            receive(delivery, *window);
            return delivery.m_delivered;
        }
    }
    std::unique_lock waitGuard(wait.mutex);
    wait.settled.wait(waitGuard, [&] { return wait.done; });
    return wait.delivered;
}

bool MessageBus::broadcast(YkMsg* message) {
    if (!message)
        return false;
    std::shared_lock guard(m_lock);
    auto it = m_handlers.find(message->name());
    if (it == m_handlers.end() || it->second.empty())
        return false;
    // Count every delivery before the first one goes out, or an early receiver could free the
    // message while later ones are still being posted.
    message->m_refCount.fetch_add(static_cast<std::int32_t>(it->second.size()), std::memory_order_relaxed);
    for (const Entry& e : it->second)
        windowLocked(e.subscriberId)->post(YkDelivery(message, e.handler));
    return true;
}

YkMsgWindow* MessageBus::windowOf(int subscriberId) const {
    std::shared_lock guard(m_lock);
    return windowLocked(subscriberId);
}

YkMsgObserver* MessageBus::objectOf(int subscriberId) const {
    std::shared_lock guard(m_lock);
    auto it = m_subscribers.find(subscriberId);
    return it == m_subscribers.end() ? nullptr : it->second.observer;
}

bool MessageBus::deferCall(int subscriberId, std::unique_ptr<YkCall> call) {
    if (!call)
        return false;
    std::shared_lock guard(m_lock);
    YkMsgWindow* window = windowLocked(subscriberId);
    if (!window)
        return false;
    window->post(YkDelivery(std::move(call)));
    return true;
}

void MessageBus::receive(YkDelivery& delivery, const YkMsgWindow& window) {
    if (delivery.m_message) {
        if (YkMsgObserver* observer = window.m_observer.load(std::memory_order_acquire)) {
            delivery.m_handler(observer, delivery.m_message);
            delivery.m_delivered = true;
        }
        return;
    }
    if (!delivery.m_call)
        std::abort(); // a delivery that is neither a message nor a call cannot be built by the bus
    delivery.m_call->invoke();
    delivery.m_delivered = true;
}
