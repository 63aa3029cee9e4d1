// A modal message box driven by the style numbers that travel in "message_box" messages.
#pragma once

#include <string>

class QWidget;

/// Shows a modal message box owned by `owner` with a style of YkMsgBox (buttons and icon);
/// returns the pressed button as YkMsgBox::kId... An empty caption shows the program name.
int ykMessageBox(QWidget* owner, const std::string& text, const std::string& caption, int style);
