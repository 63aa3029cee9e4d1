// Message boxes for the main frame's "message_box" handler, with the bus's style and answer numbers.
#include "bus/message_box.h"

#include "bus/messages.h"

#include <QCoreApplication>
#include <QMessageBox>

#include <vector>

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
    // Buttons in their on-screen order, which is what the default-button number counts.
    std::vector<QMessageBox::StandardButton> order;
    switch (style & 0xF) {
    case kOkCancel: order = {QMessageBox::Ok, QMessageBox::Cancel}; break;
    case kYesNoCancel: order = {QMessageBox::Yes, QMessageBox::No, QMessageBox::Cancel}; break;
    case kYesNo: order = {QMessageBox::Yes, QMessageBox::No}; break;
    default: order = {QMessageBox::Ok}; break;
    }
    QMessageBox::StandardButtons buttons;
    for (QMessageBox::StandardButton b : order)
        buttons |= b;
    box.setStandardButtons(buttons);
    // Questions about damaged or risky data make the safe answer the default, so that Enter
    // cannot pick the risky one; without that Qt defaults to the first accepting button.
    const auto defaultIndex = static_cast<std::size_t>((style & kDefButtonMask) >> 8);
    box.setDefaultButton(order[defaultIndex < order.size() ? defaultIndex : 0]);
    switch (box.exec()) {
    case QMessageBox::Yes: return kIdYes;
    case QMessageBox::No: return kIdNo;
    case QMessageBox::Cancel: return kIdCancel;
    case QMessageBox::Ok: return kIdOk;
    default: return (buttons & QMessageBox::Cancel) ? kIdCancel : kIdOk; // closed by the window frame
    }
}
