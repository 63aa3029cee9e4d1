// The info bar dialog and its three message handlers.
#include "bus/info_bar.h"

#include "bus/message_bus.h"
#include "bus/messages.h"
#include "bus/qt_carrier.h"

#include <QLabel>
#include <QVBoxLayout>

YkInfoBar::YkInfoBar(MessageBus& bus, YkInfoObserver& work, const QString& text)
    : QDialog(YkQtWindow::widgetOf(bus, 0)), m_bus(bus), m_work(work), m_text(new QLabel(text, this)) {
    setProperty("controlId", kDialogId);
    m_text->setProperty("controlId", kTextId);
    m_text->setMinimumWidth(260);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(m_text);
    setModal(true);
}

// unregisterSubscriber ignores a negative id and resets it to -1, so this does nothing after run()
// has already left the bus.
YkInfoBar::~YkInfoBar() { m_bus.unregisterSubscriber(subscriberId); }

int YkInfoBar::run() {
    YkQtWindow::attach(m_bus, this, this);
    // Subscriptions and infoBarId are set before start(), because the work may post to this id as
    // soon as its thread runs. exec() then blocks until onEndDialog calls done().
    m_bus.subscribe(subscriberId, msg_async_work::kName, ykHandler<&YkInfoBar::onAsyncWork>);
    m_bus.subscribe(subscriberId, msg_end_dialog::kName, ykHandler<&YkInfoBar::onEndDialog>);
    m_bus.subscribe(subscriberId, msg_set_info::kName, ykHandler<&YkInfoBar::onSetInfo>);
    m_work.infoBarId = subscriberId;
    m_work.start();
    const int code = exec();
    m_work.stop();
    // Later posts to this id fail at once; anything still queued is settled unhandled.
    m_bus.unregisterSubscriber(subscriberId);
    return code;
}

void YkInfoBar::onAsyncWork(msg_async_work* message) {
    // A message without work is dropped silently.
    if (message->work)
        message->work->complete(message->argument);
}

void YkInfoBar::onEndDialog(msg_end_dialog* message) { done(message->code); }

void YkInfoBar::onSetInfo(msg_set_info* message) { m_text->setText(QString::fromStdString(message->text)); }
