#include "setup/FileFilterSetUpForm.h"

TFileFilterSetUpForm::TFileFilterSetUpForm(QWidget* parent) : QDialog(parent) {
    setWindowTitle(QStringLiteral("Filter Types Set Up"));
    setFixedSize(382, 267);
}
