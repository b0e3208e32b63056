#pragma once

#include <QDialog>

// Shell of the dialog; its controls and handlers come with the set-up work.
class TFileFilterSetUpForm : public QDialog {
    Q_OBJECT
public:
    explicit TFileFilterSetUpForm(QWidget* parent = nullptr);
};
