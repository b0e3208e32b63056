#pragma once

#include <QDialog>

class QLineEdit;
class QPushButton;

// "SMTP RELAY SERVER SET UP": the relay server's host name and the sender
// address of the relay transport. "SET" writes straight into Settings; the
// close box stores nothing.
class TSMTPRelayServerSetUpForm : public QDialog {
    Q_OBJECT
public:
    explicit TSMTPRelayServerSetUpForm(QWidget* parent = nullptr);
    ~TSMTPRelayServerSetUpForm() override;

    void FormShow();
    void Button1Click(); // "SET"

protected:
    void showEvent(QShowEvent* event) override;

private:
    QLineEdit* SMTPRS_ServerNameEdit;
    QLineEdit* SMTPRS_AliasNameEdit;
    QPushButton* Button1;
};
