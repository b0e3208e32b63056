#pragma once

#include <QFont>
#include <QMessageBox>
#include <QString>
#include <QStringList>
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

// Tahoma 8 pt, the dialogs' font. The layouts are measured for its narrow
// letters: where it is not installed a narrow sans stands in, so that labels
// still fit beside their edits.
inline QFont DialogFont() {
    static const bool substituted = [] {
        QFont::insertSubstitutions(QStringLiteral("Tahoma"),
                                   {QStringLiteral("DejaVu Sans Condensed"),
                                    QStringLiteral("Liberation Sans Narrow"),
                                    QStringLiteral("Arial Narrow"), QStringLiteral("Arial")});
        return true;
    }();
    (void)substituted;
    return QFont(QStringLiteral("Tahoma"), 8);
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
