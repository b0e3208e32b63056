#pragma once

#include <QDialog>

class QCheckBox;
class QLineEdit;
class QPushButton;

// "Filter Types Set Up": which of the six file filters are available, with
// their descriptions and wildcard masks. OK writes straight into
// Settings.FileFilters; nothing is saved to the file here.
class TFileFilterSetUpForm : public QDialog {
    Q_OBJECT
public:
    explicit TFileFilterSetUpForm(QWidget* parent = nullptr);
    ~TFileFilterSetUpForm() override;

    void FormShow();
    void Button1Click(); // "OK"
    void Button2Click(); // "Cancel"

protected:
    void showEvent(QShowEvent* event) override;

private:
    QCheckBox* RowCheckBox(int n) const;
    QLineEdit* RowEdit(const char* prefix, int n) const;

    QPushButton* Button1;
    QPushButton* Button2;
};
