#include "setup/SMTPRelayServerSetUpForm.h"

TSMTPRelayServerSetUpForm::TSMTPRelayServerSetUpForm(QWidget* parent) : QDialog(parent) {
    setWindowTitle(QStringLiteral("SMTP RELAY SERVER SET UP"));
    setFixedSize(406, 108);
}
