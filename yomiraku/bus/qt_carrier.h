// The Qt carrier of the bus: deliveries queue at a small object owned by the subscriber window,
// and one registered QEvent type wakes that object on the window's thread to run them in order.
#pragma once

#include "bus/message_bus.h"

#include <QObject>

#include <deque>
#include <mutex>

class QWidget;

// The bus's view of one registered window. It is a child of the window: it lives on the window's
// thread, leaves the bus when the window is destroyed and then settles the deliveries still queued.
// Deliveries wait in a queue of their own and one wake-up event runs a whole batch, which spares a
// Qt event, an allocation and a dispatcher wake-up per message.
class YkQtWindow final : public QObject, public YkMsgWindow {
public:
    /// Registers `window` and `observer` with the bus; call on the window's thread. Returns the new
    /// subscriber id (also stored in observer->subscriberId), or -1 for a null argument.
    static int attach(MessageBus& bus, QWidget* window, YkMsgObserver* observer);
    /// The widget registered under the id, or null. Use on that widget's thread only.
    static QWidget* widgetOf(MessageBus& bus, int subscriberId);

    ~YkQtWindow() override;
    void post(YkDelivery&& delivery) override;
    bool isOwnThread() const override;
    QWidget* widget() const;

protected:
    bool event(QEvent* event) override;

private:
    YkQtWindow(MessageBus& bus, QWidget* window);
    void runQueued();

    MessageBus& m_bus;
    int m_id = -1; // a copy: the observer may be gone before this object is
    std::mutex m_queueMutex;
    std::deque<YkDelivery> m_queue; // guarded by m_queueMutex
    bool m_wakePending = false;     // a wake-up event is posted and not yet started; guarded too
};
