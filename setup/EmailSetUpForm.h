#pragma once

#include <QDialog>

// Shell of the dialog; its controls and handlers come with the set-up work.
class TEmailSetUpForm : public QDialog {
    Q_OBJECT
public:
    explicit TEmailSetUpForm(QWidget* parent = nullptr);
};
