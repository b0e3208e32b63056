#pragma once

#include <QDialog>

// Shell of the dialog; its controls and handlers come with the set-up work.
class TSMTPRelayServerSetUpForm : public QDialog {
    Q_OBJECT
public:
    explicit TSMTPRelayServerSetUpForm(QWidget* parent = nullptr);
};
