/*
 * Edits the name, wildcard and availability of the file filters held in Settings. The constructor
 * builds one row of controls per filter and gives them numbered object names, through which
 * FormShow and Button1Click find the rows again. A showing refills the rows from Settings, OK
 * writes them back under the settings lock, and Cancel leaves Settings as they were.
 */
#include "setup/FileFilterSetUpForm.h"

#include "settings/Settings.h"
#include "setup/DialogSupport.h"
#include "setup/SetUpForms.h"
#include "setup/WindowPlacement.h"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

namespace {

// MaxFileFilters must not outgrow this list: further rows would get top 0 and land at the upper
// edge of the form.
constexpr int kRowTops[MaxFileFilters] = {46, 73, 100, 125, 152, 179};

} // namespace

TFileFilterSetUpForm::TFileFilterSetUpForm(QWidget* parent) : QDialog(parent) {
    setObjectName(QStringLiteral("FileFilterSetUpForm"));
    setWindowTitle(QStringLiteral("Filter Types Set Up"));
    setWindowFlag(Qt::Tool);
    setFont(DialogFont());
    resize(382, 267);
    // Centred on the screen, not over the main window in its corner.
    CentreOnScreen(this);

    const struct {
        const char* name;
        const char* caption;
        int left;
    } headings[] = {{"Label1", "Usage", 24},
                    {"Label2", "Filter description", 96},
                    {"Label3", "Filter Wild card", 232}};
    for (const auto& h : headings) {
        auto* label = new QLabel(QString::fromLatin1(h.caption), this);
        label->setObjectName(QString::fromLatin1(h.name));
        label->move(h.left, 16);
        label->adjustSize();
    }

    for (int n = 0; n < MaxFileFilters; ++n) {
        const int top = kRowTops[n];
        auto* box = new QCheckBox(QStringLiteral("Filter %1").arg(n), this);
        // RowCheckBox and RowEdit rebuild this name and the two below from prefix and row number.
        // A changed prefix must be changed there or in their callers too, since findChild returns
        // null for a name that does not match.
        box->setObjectName(QStringLiteral("FilterUsedCB%1").arg(n));
        box->setGeometry(16, top + 2, 65, 17);
        auto* desc = new QLineEdit(this);
        desc->setObjectName(QStringLiteral("FilterDescEdit%1").arg(n));
        desc->setGeometry(87, top, 121, 21);
        auto* mask = new QLineEdit(this);
        mask->setObjectName(QStringLiteral("FilterWCEdit%1").arg(n));
        mask->setGeometry(214, n == 2 ? 98 : top, 121, 21);
    }

    Button1 = new QPushButton(QStringLiteral("OK"), this);
    Button1->setObjectName(QStringLiteral("Button1"));
    Button1->setGeometry(87, 224, 75, 25);
    Button1->setDefault(true);
    Button2 = new QPushButton(QStringLiteral("Cancel"), this);
    Button2->setObjectName(QStringLiteral("Button2"));
    Button2->setGeometry(214, 224, 75, 25);
    connect(Button1, &QPushButton::clicked, this,
            [this] { RunHandler(this, [this] { Button1Click(); }); });
    connect(Button2, &QPushButton::clicked, this,
            [this] { RunHandler(this, [this] { Button2Click(); }); });

    FileFilterSetUpForm = this;
}

TFileFilterSetUpForm::~TFileFilterSetUpForm() {
    // Clears the shared pointer only while it still refers to this form, so a newer instance stays
    // reachable.
    if (FileFilterSetUpForm == this)
        FileFilterSetUpForm = nullptr;
}

QCheckBox* TFileFilterSetUpForm::RowCheckBox(int n) const {
    return findChild<QCheckBox*>(QStringLiteral("FilterUsedCB%1").arg(n));
}

QLineEdit* TFileFilterSetUpForm::RowEdit(const char* prefix, int n) const {
    return findChild<QLineEdit*>(QString::fromLatin1(prefix) + QString::number(n));
}

void TFileFilterSetUpForm::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    RunHandler(this, [this] { FormShow(); });
}

void TFileFilterSetUpForm::FormShow() {
    for (int n = 0; n < MaxFileFilters; ++n) {
        const TFileFilter& filter = Settings.FileFilters[n];
        // -1 marks a filter as unavailable; 0 and above tick the box.
        RowCheckBox(n)->setChecked(filter.Active >= 0);
        RowEdit("FilterDescEdit", n)->setText(QText(filter.Name));
        RowEdit("FilterWCEdit", n)->setText(QText(filter.Wildcard));
    }
}

void TFileFilterSetUpForm::Button1Click() {
    auto lock = LockSettings(); // the transmission thread's snapshots take it too
    for (int n = 0; n < MaxFileFilters; ++n) {
        TFileFilter& filter = Settings.FileFilters[n];
        // Unticked, any value becomes -1; ticked, -1 becomes 0 and a 1 stays 1. A selected filter
        // that is saved unticked and later ticked again is therefore available but no longer
        // selected.
        if (!RowCheckBox(n)->isChecked())
            filter.Active = -1;
        else if (filter.Active == -1)
            filter.Active = 0; // available; a selected filter stays selected
        // Taken for unticked rows too, so their texts are kept.
        filter.Name = StdText(RowEdit("FilterDescEdit", n)->text());
        filter.Wildcard = StdText(RowEdit("FilterWCEdit", n)->text());
    }
    // Released first so that nothing accept() sets off runs with this lock held.
    lock.unlock();
    accept();
}

void TFileFilterSetUpForm::Button2Click() {
    // The typed texts remain in the controls, but FormShow replaces them at the next showing.
    reject();
}
