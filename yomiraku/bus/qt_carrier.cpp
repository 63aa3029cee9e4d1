// Qt carrier: per-window delivery queues woken by one registered event type on the window thread.
#include "bus/qt_carrier.h"

#include <QCoreApplication>
#include <QEvent>
#include <QPointer>
#include <QThread>
#include <QWidget>

#include <utility>

namespace {

QEvent::Type wakeUpType() {
    static const auto type = static_cast<QEvent::Type>(QEvent::registerEventType());
    return type;
}

} // namespace

YkQtWindow::YkQtWindow(MessageBus& bus, QWidget* window) : QObject(window), m_bus(bus) {}

int YkQtWindow::attach(MessageBus& bus, QWidget* window, YkMsgObserver* observer) {
    if (!window || !observer)
        return -1;
    auto* carrier = new YkQtWindow(bus, window);
    carrier->m_id = bus.registerSubscriber(carrier, observer);
    return carrier->m_id;
}

QWidget* YkQtWindow::widgetOf(MessageBus& bus, int subscriberId) {
    auto* carrier = dynamic_cast<YkQtWindow*>(bus.windowOf(subscriberId));
    return carrier ? carrier->widget() : nullptr;
}

YkQtWindow::~YkQtWindow() {
    // Leave the tables first: once no sender can reach the queue, the deliveries still in it are
    // settled unhandled as the queue goes (messages counted down and freed, senders woken).
    m_bus.unregisterSubscriber(m_id);
}

void YkQtWindow::post(YkDelivery&& delivery) {
    bool wake = false;
    {
        std::lock_guard guard(m_queueMutex);
        m_queue.push_back(std::move(delivery));
        wake = !std::exchange(m_wakePending, true);
    }
    if (wake)
        QCoreApplication::postEvent(this, new QEvent(wakeUpType()));
}

bool YkQtWindow::isOwnThread() const { return QThread::currentThread() == thread(); }

QWidget* YkQtWindow::widget() const { return static_cast<QWidget*>(parent()); }

bool YkQtWindow::event(QEvent* event) {
    if (event->type() != wakeUpType())
        return QObject::event(event);
    runQueued();
    return true;
}

// Runs the deliveries that were queued when the wake-up arrived; later ones get a wake-up of
// their own, so a steady stream cannot starve the window's other events. Before each handler a
// wake-up for the rest is made pending: a handler that runs a nested event loop (a modal dialog)
// then keeps receiving, in the same order, from the same queue.
void YkQtWindow::runQueued() {
    // A handler may destroy its own window, and this object with it.
    const QPointer<YkQtWindow> alive(this);
    std::size_t budget;
    {
        std::lock_guard guard(m_queueMutex);
        m_wakePending = false;
        budget = m_queue.size();
    }
    for (; budget > 0; --budget) {
        bool wake = false;
        std::unique_lock guard(m_queueMutex);
        if (m_queue.empty())
            return; // a nested loop ran them already
        YkDelivery delivery(std::move(m_queue.front()));
        m_queue.pop_front();
        if (!m_queue.empty())
            wake = !std::exchange(m_wakePending, true);
        guard.unlock();
        if (wake)
            QCoreApplication::postEvent(this, new QEvent(wakeUpType()));
        m_bus.receive(delivery, *this);
        if (!alive)
            return;
    }
}
