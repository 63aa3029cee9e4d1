// The Qt carrier of the bus: deliveries travel as one registered QEvent type to a small object
// owned by the subscriber window, so they run on the window's thread in posting order.
#pragma once

#include "bus/message_bus.h"

#include <QObject>

class QWidget;

// The bus's view of one registered window. It is a child of the window: it lives on the window's
// thread and leaves the bus when the window is destroyed, and carriers still queued for it are
// then settled by Qt's removal of its pending events.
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
    MessageBus& m_bus;
    int m_id = -1; // a copy: the observer may be gone before this object is
};

/// Shows a modal message box owned by `owner` with a style of YkMsgBox (buttons and icon);
/// returns the pressed button as YkMsgBox::kId... An empty caption shows the program name.
int ykMessageBox(QWidget* owner, const std::string& text, const std::string& caption, int style);
