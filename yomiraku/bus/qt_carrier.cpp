// Qt carrier: a registered event type posted to the window's thread.
#include "bus/qt_carrier.h"

#include "bus/messages.h"

#include <QCoreApplication>
#include <QEvent>
#include <QMessageBox>
#include <QPushButton>
#include <QThread>
#include <QWidget>

namespace {

QEvent::Type carrierType() {
    static const auto type = static_cast<QEvent::Type>(QEvent::registerEventType());
    return type;
}

// The event owns its delivery, so Qt deleting an undelivered event settles the delivery too.
class CarrierEvent final : public QEvent {
public:
    explicit CarrierEvent(YkDelivery&& delivery) : QEvent(carrierType()), delivery(std::move(delivery)) {}
    YkDelivery delivery;
};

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
    // Leave the tables before QObject's destructor drops the carriers still queued here.
    m_bus.unregisterSubscriber(m_id);
}

void YkQtWindow::post(YkDelivery&& delivery) {
    QCoreApplication::postEvent(this, new CarrierEvent(std::move(delivery)));
}

bool YkQtWindow::isOwnThread() const { return QThread::currentThread() == thread(); }

QWidget* YkQtWindow::widget() const { return static_cast<QWidget*>(parent()); }

bool YkQtWindow::event(QEvent* event) {
    if (event->type() != carrierType())
        return QObject::event(event);
    m_bus.receive(static_cast<CarrierEvent*>(event)->delivery, m_id);
    return true;
}

int ykMessageBox(QWidget* owner, const std::string& text, const std::string& caption, int style) {
    using namespace YkMsgBox;
    QMessageBox box(owner);
    box.setText(QString::fromStdString(text));
    box.setWindowTitle(caption.empty() ? QCoreApplication::applicationName() : QString::fromStdString(caption));
    switch (style & 0xF0) {
    case kIconError: box.setIcon(QMessageBox::Critical); break;
    case kIconQuestion: box.setIcon(QMessageBox::Question); break;
    case kIconWarning: box.setIcon(QMessageBox::Warning); break;
    case kIconInformation: box.setIcon(QMessageBox::Information); break;
    default: break;
    }
    QMessageBox::StandardButtons buttons;
    switch (style & 0xF) {
    case kOkCancel: buttons = QMessageBox::Ok | QMessageBox::Cancel; break;
    case kYesNoCancel: buttons = QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel; break;
    case kYesNo: buttons = QMessageBox::Yes | QMessageBox::No; break;
    default: buttons = QMessageBox::Ok; break;
    }
    box.setStandardButtons(buttons);
    switch (box.exec()) {
    case QMessageBox::Yes: return kIdYes;
    case QMessageBox::No: return kIdNo;
    case QMessageBox::Cancel: return kIdCancel;
    case QMessageBox::Ok: return kIdOk;
    default: return (buttons & QMessageBox::Cancel) ? kIdCancel : kIdOk; // closed by the window frame
    }
}
