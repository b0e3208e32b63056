/*
 * Builds a small fixed-size dialog for two relay settings and moves their values between Settings
 * and the edit fields. Each showing refills the fields through FormShow, and Button1Click stores
 * them and closes the dialog. Both run through RunHandler.
 */
#include "setup/SMTPRelayServerSetUpForm.h"

#include "settings/Settings.h"
#include "setup/DialogSupport.h"
#include "setup/SetUpForms.h"
#include "setup/WindowPlacement.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

TSMTPRelayServerSetUpForm::TSMTPRelayServerSetUpForm(QWidget* parent) : QDialog(parent) {
    setObjectName(QStringLiteral("SMTPRelayServerSetUpForm"));
    setWindowTitle(QStringLiteral("SMTP RELAY SERVER SET UP"));
    setFont(DialogFont());
    // Set before CentreOnScreen, whose placement is worked out from the dialog's size.
    setFixedSize(406, 108);
    // Centred on the screen, not over the main window in its corner.
    CentreOnScreen(this);

    auto* label1 = new QLabel(QStringLiteral("Server Name :"), this);
    label1->setObjectName(QStringLiteral("Label1"));
    label1->move(8, 24);
    label1->adjustSize();
    SMTPRS_ServerNameEdit = new QLineEdit(this);
    SMTPRS_ServerNameEdit->setObjectName(QStringLiteral("SMTPRS_ServerNameEdit"));
    SMTPRS_ServerNameEdit->setGeometry(120, 21, 273, 21);

    auto* label2 = new QLabel(QStringLiteral("Alias Sender Address :"), this);
    label2->setObjectName(QStringLiteral("Label2"));
    label2->move(8, 51);
    label2->adjustSize();
    SMTPRS_AliasNameEdit = new QLineEdit(this);
    SMTPRS_AliasNameEdit->setObjectName(QStringLiteral("SMTPRS_AliasNameEdit"));
    SMTPRS_AliasNameEdit->setGeometry(120, 48, 273, 21);

    // Docked along the bottom edge, the full width of the dialog.
    Button1 = new QPushButton(QStringLiteral("SET"), this);
    Button1->setObjectName(QStringLiteral("Button1"));
    Button1->setGeometry(0, 108 - 25, 406, 25);
    Button1->setDefault(true);
    connect(Button1, &QPushButton::clicked, this,
            [this] { RunHandler(this, [this] { Button1Click(); }); });

    SMTPRelayServerSetUpForm = this;
}

// Clears the shared pointer only if it still names this dialog, so that destroying an older
// instance does not unregister a newer one.
TSMTPRelayServerSetUpForm::~TSMTPRelayServerSetUpForm() {
    if (SMTPRelayServerSetUpForm == this)
        SMTPRelayServerSetUpForm = nullptr;
}

void TSMTPRelayServerSetUpForm::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    RunHandler(this, [this] { FormShow(); });
}

// Filling here rather than in the constructor matters because the dialog outlives a showing: text
// typed and then abandoned is replaced by the stored values next time.
void TSMTPRelayServerSetUpForm::FormShow() {
    SMTPRS_ServerNameEdit->setText(QText(Settings.RelayServerName));
    SMTPRS_AliasNameEdit->setText(QText(Settings.RelayAliasSender));
}

void TSMTPRelayServerSetUpForm::Button1Click() {
    {
        // Both values change under one lock, so a snapshot cannot pair the new server with the old
        // alias. The block releases the lock before accept() closes the dialog.
        const auto lock = LockSettings(); // the transmission thread's snapshots take it too
        Settings.RelayServerName = StdText(SMTPRS_ServerNameEdit->text());
        Settings.RelayAliasSender = StdText(SMTPRS_AliasNameEdit->text());
    }
    accept();
}
