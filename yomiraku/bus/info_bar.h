// The info bar: a small modal "please wait" dialog that runs one piece of background work
// (YkInfoObserver) and shows its progress texts.
#pragma once

#include "bus/info_observer.h"
#include "bus/msg.h"

#include <QDialog>

class MessageBus;
class QLabel;
class msg_async_work;
class msg_end_dialog;
class msg_set_info;

class YkInfoBar final : public QDialog, public YkMsgObserver {
public:
    static constexpr int kDialogId = 120;
    static constexpr int kTextId = 1200;

    /// A dialog for `work`, owned by the window of subscriber 0 (the main frame) when there is one.
    /// `text` is the first text shown; the caption and texts can later be translated by control id.
    YkInfoBar(MessageBus& bus, YkInfoObserver& work, const QString& text = {});
    ~YkInfoBar() override;

    /// Registers with the bus, subscribes "async_work", "end_dialog" and "set_info", hands its id to
    /// the work and calls start, then runs modally. Returns the code of the "end_dialog" that ended
    /// it; stop is called and the bus left before returning.
    int run();

    /// The text control (id kTextId).
    QLabel* textLabel() const { return m_text; }

protected:
    /// Escape and the close button do nothing: only the work ends the dialog, so its complete
    /// step is never cut off.
    void reject() override {}

private:
    void onAsyncWork(msg_async_work* message);
    void onEndDialog(msg_end_dialog* message);
    void onSetInfo(msg_set_info* message);

    MessageBus& m_bus;
    YkInfoObserver& m_work;
    QLabel* m_text;
};
