// Message boxes for the main frame's "message_box" handler, with the bus's style and answer numbers.
#include "bus/message_box.h"

#include "bus/messages.h"

#include <QCoreApplication>
#include <QMessageBox>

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
