#include "setup/EmailSetUpForm.h"

TEmailSetUpForm::TEmailSetUpForm(QWidget* parent) : QDialog(parent) {
    setWindowTitle(QStringLiteral("Set Up"));
    setFixedSize(700, 433);
}
