#pragma once

#include <QMessageBox>
#include <QString>
#include <QWidget>

#include <exception>
#include <string>

// Small helpers shared by the set-up dialogs.

inline QString QText(const std::string& utf8) {
    return QString::fromStdString(utf8);
}
inline std::string StdText(const QString& text) {
    return text.toStdString();
}

// Caption of the plain messages, as the program's title.
inline QString MessageCaption() {
    return QStringLiteral("emailClient");
}

// Runs one event handler. Whatever it throws is shown in an error box and goes
// no further: nothing may leave a handler into the event loop.
template <class F> void RunHandler(QWidget* owner, F&& handler) {
    try {
        handler();
    } catch (const std::exception& e) {
        QMessageBox::critical(owner, QStringLiteral("Error"), QString::fromUtf8(e.what()));
    } catch (...) {
        QMessageBox::critical(owner, QStringLiteral("Error"), QStringLiteral("Unexpected error."));
    }
}
