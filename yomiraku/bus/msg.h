// Bus messages and their receivers: the base every named message derives from and the base of every
// window object that takes messages from the bus. Qt-free.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <type_traits>

class MessageBus;

// Base of all bus messages. Deleting a message deletes its whole subclass.
class YkMsg {
public:
    virtual ~YkMsg() = default;
    YkMsg(const YkMsg&) = delete;
    YkMsg& operator=(const YkMsg&) = delete;

    /// Passed to the constructors of messages that are sent and then read back by their sender.
    struct KeepTag {};
    static constexpr KeepTag kKeep{};

    /// True when the sender owns the message: receivers never delete it, the sender does after use.
    bool keep() const { return m_keep != 0; }
    /// The message name, fixed per class ("task_progress", "set_info", ...).
    const std::string& name() const { return m_name; }
    /// Deliveries still outstanding; raised by the bus before hand-over, lowered on receiving threads.
    std::int32_t refCount() const { return m_refCount.load(std::memory_order_acquire); }

protected:
    explicit YkMsg(const char* name, bool keep = false) : m_keep(keep ? 1 : 0), m_name(name) {}

private:
    friend class MessageBus;
    friend class YkDelivery;

    std::uint8_t m_keep;
    std::string m_name;
    // Atomic because a broadcast reaches windows that may live on different threads.
    std::atomic<std::int32_t> m_refCount{0};
};

// Base of every window object that receives bus messages.
class YkMsgObserver {
public:
    virtual ~YkMsgObserver() = default;

    /// Set by the bus on registration; -1 while not registered and again after unregistering.
    int subscriberId = -1;
};

/// A message handler. It runs on the subscriber window's thread with (subscriber, message).
using YkMsgHandler = void (*)(YkMsgObserver* subscriber, YkMsg* message);

namespace YkMsgDetail {
template <class T> struct MemberHandler;
template <class Obj, class Msg> struct MemberHandler<void (Obj::*)(Msg*)> {
    using Object = Obj;
    using Message = Msg;
};
} // namespace YkMsgDetail

/// Turns a member function `void Window::onX(msg_x*)` into a bus handler: ykHandler<&Window::onX>.
/// The window class must derive from YkMsgObserver and subscribe it only under msg_x's name.
template <auto Method> void ykHandler(YkMsgObserver* subscriber, YkMsg* message) {
    using Traits = YkMsgDetail::MemberHandler<decltype(Method)>;
    static_assert(std::is_base_of_v<YkMsgObserver, typename Traits::Object>);
    static_assert(std::is_base_of_v<YkMsg, typename Traits::Message>);
    (static_cast<typename Traits::Object*>(subscriber)->*Method)(static_cast<typename Traits::Message*>(message));
}
