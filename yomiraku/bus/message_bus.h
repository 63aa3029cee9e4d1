// The message bus: the only road from worker threads to windows. Windows register, subscribe
// handlers by message name and are addressed by subscriber id or by name. The tables and the
// counting live here, free of any toolkit; a carrier (YkMsgWindow) moves deliveries onto the thread
// that owns each window.
#pragma once

#include "bus/msg.h"
#include "bus/shared_lock.h"

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

// A bound call that runs on a window's thread (the payload of a deferred call).
class YkCall {
public:
    virtual ~YkCall() = default;
    virtual void invoke() = 0;
};

struct YkSendWait;

// One carrier delivery: a message with the handler that receives it, or a deferred call.
// Destroying it settles it whether or not it ran: the message's count goes down once and the
// message is freed with its last delivery, a bound call is freed, a waiting sender is woken.
// So a carrier dropped with a destroyed window leaks nothing.
class YkDelivery {
public:
    /// A message for `handler`; `wait`, when given, is woken once the delivery is settled.
    YkDelivery(YkMsg* message, YkMsgHandler handler, YkSendWait* wait = nullptr)
        : m_message(message), m_handler(handler), m_wait(wait) {}
    /// A deferred call.
    explicit YkDelivery(std::unique_ptr<YkCall> call) : m_call(std::move(call)) {}
    YkDelivery(YkDelivery&& other) noexcept;
    YkDelivery& operator=(YkDelivery&&) = delete;
    ~YkDelivery();

private:
    friend class MessageBus;
    YkMsg* m_message = nullptr;
    YkMsgHandler m_handler = nullptr;
    std::unique_ptr<YkCall> m_call;
    YkSendWait* m_wait = nullptr;
    bool m_delivered = false;
};

// The window side of the bus: it takes deliveries to the thread that owns one subscriber window,
// which hands each back to MessageBus::receive, in posting order. One registration per object.
class YkMsgWindow {
public:
    virtual ~YkMsgWindow() = default;
    /// Queues the delivery for the window's thread. Called under the bus's reader lock, so it must
    /// not wait for anything but a short critical section.
    virtual void post(YkDelivery&& delivery) = 0;
    /// True when the calling thread is the one that owns the window.
    virtual bool isOwnThread() const = 0;

private:
    friend class MessageBus;
    // The registered subscriber object, null when not registered. Kept here rather than looked up
    // so that the receive step on the window's thread needs no lock.
    std::atomic<YkMsgObserver*> m_observer{nullptr};
};

namespace YkMsgDetail {
template <class F> class BoundCall final : public YkCall {
public:
    explicit BoundCall(F&& f) : m_f(std::move(f)) {}
    void invoke() override { m_f(); }

private:
    F m_f;
};
} // namespace YkMsgDetail

// One instance per process, owned by the application context. Every operation may be called
// from any thread; the tables are guarded by a readers-writer lock.
class MessageBus {
public:
    MessageBus() = default;
    MessageBus(const MessageBus&) = delete;
    MessageBus& operator=(const MessageBus&) = delete;

    /// Registers a window and its subscriber object; returns the new id (ids are never reused) and
    /// stores it in observer->subscriberId. Null arguments are refused with -1.
    int registerSubscriber(YkMsgWindow* window, YkMsgObserver* observer);
    /// Appends (handler, id) to the list of `name` (a pair already present is appended again).
    /// False, and nothing stored, when the id is not registered or the handler is null.
    bool subscribe(int subscriberId, std::string_view name, YkMsgHandler handler);
    /// Removes the id from every name's list and from the subscriber table, then sets it to -1.
    /// Deliveries already queued for it are discarded on arrival (their messages are settled).
    void unregisterSubscriber(int& subscriberId);

    /// Hands the message to the first handler of its name that `subscriberId` subscribed.
    /// False when the id or such a handler is unknown: the message then stays with the caller.
    bool post(int subscriberId, YkMsg* message);
    /// Like post, but returns only after the handler has run (at once when called on the window's
    /// own thread). False when not delivered. Never call it while holding a lock the handler needs.
    bool send(int subscriberId, YkMsg* message);
    /// Delivers the message to every (handler, id) of its name, in subscription order. False when
    /// nobody subscribed the name: the message then stays with the caller.
    bool broadcast(YkMsg* message);

    /// The window registered under the id, or null. The pointer is only safe on the window's thread.
    YkMsgWindow* windowOf(int subscriberId) const;
    /// The subscriber object registered under the id, or null.
    YkMsgObserver* objectOf(int subscriberId) const;

    /// Runs `call` on the thread of the window registered under the id. False, with the call
    /// destroyed, when there is no such window or the call is null.
    bool deferCall(int subscriberId, std::unique_ptr<YkCall> call);

    /// Runs (object->*method)(arg) later on the thread of the object's window. False, with the bound
    /// call destroyed, when the object has no window.
    template <class Obj, class Base, class Param, class Arg>
    bool defer(Obj* object, void (Base::*method)(Param), Arg&& arg) {
        static_assert(std::is_base_of_v<YkMsgObserver, Obj> && std::is_base_of_v<Base, Obj>);
        auto bound = [object, method, value = std::decay_t<Arg>(std::forward<Arg>(arg))]() mutable {
            (static_cast<Base*>(object)->*method)(std::move(value));
        };
        return deferCall(object->subscriberId,
                         std::make_unique<YkMsgDetail::BoundCall<decltype(bound)>>(std::move(bound)));
    }

    /// The receive step, run by a carrier on the window's thread for each delivery it was given.
    /// A message goes to the handler with the window's subscriber object (skipped if the window has
    /// unregistered meanwhile); a deferred call is invoked.
    void receive(YkDelivery& delivery, const YkMsgWindow& window);

private:
    struct Entry {
        YkMsgHandler handler;
        int subscriberId;
    };
    struct Subscriber {
        YkMsgWindow* window;
        YkMsgObserver* observer;
    };

    YkMsgHandler handlerFor(const std::string& name, int subscriberId) const;
    YkMsgWindow* windowLocked(int subscriberId) const;

    mutable Yomiraku::SharedLock m_lock;
    std::map<std::string, std::vector<Entry>, std::less<>> m_handlers;
    std::unordered_map<int, Subscriber> m_subscribers;
    int m_nextId = 0;
};
