/*
 * Builds the set-up dialog in code and carries the settings from the global Settings into its
 * controls and back. Each showing runs FormShow, which fills the controls and takes working copies
 * of the machine line records; one panel edits whichever record is current, and its texts go back
 * into the copy on a tab change. Closing runs through reject to FormCloseQuery, where a Yes writes
 * controls and copies into Settings under the settings lock and then saves the file. Recipient
 * addresses stay read-only until a click on one is answered with a matching password. The slots
 * run through RunHandler, so an exception ends in an error box instead of the event loop.
 */
#include "setup/EmailSetUpForm.h"

#include "archive/EzipContainer.h"
#include "settings/Identity.h"
#include "settings/Placeholders.h"
#include "setup/DialogSupport.h"
#include "setup/ExposerReader.h"
#include "setup/FileFilterSetUpForm.h"
#include "setup/PartnerAddress.h"
#include "setup/PasswordHash.h"
#include "setup/RadioGroup.h"
#include "setup/SMTPRelayServerSetUpForm.h"
#include "setup/SetUpForms.h"
#include "setup/WindowPlacement.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QFontMetrics>
#include <QFrame>
#include <QGroupBox>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMouseEvent>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QRegularExpressionValidator>
#include <QSessionManager>
#include <QTabBar>

namespace {

// No layout manager is at work here: the label is sized to its caption once, so a caption changed
// later needs another adjustSize. The parent owns and deletes the widget, as with the other Make
// functions.
QLabel* MakeLabel(QWidget* parent, const QString& name, const QString& caption, int left, int top) {
    auto* label = new QLabel(caption, parent);
    label->setObjectName(name);
    label->move(left, top);
    label->adjustSize();
    return label;
}

// Creates a one-line edit, 21 pixels high, that belongs to parent. The pattern object is static
// and shared by the edits, while each edit owns a validator of its own.
QLineEdit* MakeEdit(QWidget* parent, const QString& name, int left, int top, int width) {
    auto* edit = new QLineEdit(parent);
    edit->setObjectName(name);
    // Each value is one line of the mail's info block: control characters
    // (line breaks and tabs pasted in above all) are refused as they are typed.
    static const QRegularExpression kNoControls(
        QStringLiteral("[^\\x{0}-\\x{1F}\\x{7F}-\\x{9F}\\x{2028}\\x{2029}]*"));
    // The validator matches the pattern against the whole text, so one control character anywhere
    // makes an input invalid; empty text passes. It judges what the user types or pastes, while
    // setText in code puts its text in regardless.
    edit->setValidator(new QRegularExpressionValidator(kNoControls, edit));
    edit->setGeometry(left, top, width, 21);
    return edit;
}

QCheckBox* MakeCheckBox(QWidget* parent, const QString& name, const QString& caption, int left,
                        int top, int width) {
    auto* box = new QCheckBox(caption, parent);
    box->setObjectName(name);
    box->setGeometry(left, top, width, 17);
    return box;
}

QPushButton* MakeButton(QWidget* parent, const QString& name, const QString& caption, int left,
                        int top, int width, int height) {
    auto* button = new QPushButton(caption, parent);
    button->setObjectName(name);
    button->setGeometry(left, top, width, height);
    // The dialog has no default button: Enter in an edit must not press one.
    button->setAutoDefault(false);
    return button;
}

// A caption shows "&" as it is instead of taking it as a shortcut marker.
QString PlainCaption(const std::string& text) {
    // "A & B" becomes "A && B", which Qt draws as "A & B"; a single "&" would vanish and underline
    // the character after it.
    return QText(text).replace(QLatin1Char('&'), QStringLiteral("&&"));
}

// Qt's file dialogs return paths with forward slashes. Paths are converted before they are stored,
// compared or handed to the file functions, so that on Windows "C:/Data" and "C:\Data" count as
// the same folder.
QString NativePath(const QString& path) {
    return QDir::toNativeSeparators(path);
}

} // namespace

// The order matters: the controls must exist before FormCreate and any showing, and the global
// EmailSetUpForm pointer is set only once they are built. The settings are not read here but at
// each showing.
TEmailSetUpForm::TEmailSetUpForm(QWidget* parent) : QDialog(parent) {
    setObjectName(QStringLiteral("EmailSetUpForm"));
    setWindowTitle(QStringLiteral("Set Up"));
    setFont(DialogFont());
    // The controls sit at fixed pixel positions, so the window cannot be resized. The lowest
    // groups end at 425, which leaves a margin of 8.
    setFixedSize(700, 433);
    // BitBtn3Click goes through this list to its end and keeps the last folder that exists, so the
    // general folder stands first and the preferred ones after it.
    ExposerFileStartFolders = {
        QStringLiteral("C:\\Veltrix_GmbH\\"),
        QStringLiteral("C:\\Veltrix_GmbH\\Veltrix Quorra & Brindle\\ParamFiles\\"),
        QStringLiteral("C:\\Veltrix_GmbH\\Veltrix Tessic\\ParamFiles\\")};
    TeamViewerSource = platform::DefaultTeamViewerSource();
    BuildControls();
    // Centred on the screen, not over the main window in its corner.
    CentreOnScreen(this);

#if QT_CONFIG(sessionmanager)
    // The session manager asks for this when the user logs off or shuts down. QueryEndSession then
    // closes the dialog without its save question, which would otherwise hold up the end of the
    // session.
    if (auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
        connect(app, &QGuiApplication::commitDataRequest, this,
                [this](QSessionManager&) { QueryEndSession(); });
#endif

    EmailSetUpForm = this;
    FormCreate();
}

TEmailSetUpForm::~TEmailSetUpForm() {
    // Clears the global pointer only while it still means this dialog; if a newer instance has
    // registered itself meanwhile, its entry stays.
    if (EmailSetUpForm == this)
        EmailSetUpForm = nullptr;
}

void TEmailSetUpForm::BuildControls() {
    // Wraps a member call for connect: the returned lambda holds a copy of f and runs it inside
    // RunHandler. It takes no arguments, so it also fits signals that carry some, such as
    // clicked(bool) and toggled(bool).
    auto handler = [this](auto f) { return [this, f] { RunHandler(this, f); }; };

    // Sending method, with its popup menu.
    SendingMethodRadioGroup =
        new TRadioGroup(QStringLiteral("SendingMethodRadioGroup"), QStringLiteral("Email Account"),
                        {QStringLiteral("Veltrix machine account"),
                         QStringLiteral("Systems default account ( if not machine PC)"),
                         QStringLiteral("SMTP-Relay-Server")},
                        1, this);
    SendingMethodRadioGroup->setGeometry(8, 8, 289, 81);
    SendingMethodRadioGroup->setContextMenuPolicy(Qt::CustomContextMenu);
    PopupMenu1 = new QMenu(this);
    PopupMenu1->setObjectName(QStringLiteral("PopupMenu1"));
    SetUpSMTPRelayServer1 = PopupMenu1->addAction(QStringLiteral("Set Up SMTP Relay Server"));
    SetUpSMTPRelayServer1->setObjectName(QStringLiteral("SetUpSMTPRelayServer1"));
    connect(SendingMethodRadioGroup, &TRadioGroup::Click, this,
            handler([this] { SendingMethodRadioGroupClick(); }));
    // The menu item is enabled or disabled for the current sending method before the menu opens.
    // The position arrives in the group's own coordinates, and popup needs screen coordinates.
    connect(SendingMethodRadioGroup, &QWidget::customContextMenuRequested, this,
            [this](const QPoint& pos) {
                RunHandler(this, [&] {
                    SendingMethodRadioGroupContextPopup();
                    PopupMenu1->popup(SendingMethodRadioGroup->mapToGlobal(pos));
                });
            });
    connect(SetUpSMTPRelayServer1, &QAction::triggered, this,
            handler([this] { SetUpSMTPRelayServer1Click(); }));

    // General.
    GroupBox1 = new QGroupBox(QStringLiteral("General"), this);
    GroupBox1->setObjectName(QStringLiteral("GroupBox1"));
    GroupBox1->setGeometry(8, 95, 289, 82);
    MakeLabel(GroupBox1, QStringLiteral("Label1"), QStringLiteral("Customer Name"), 8, 20);
    CustomerNameEdit = MakeEdit(GroupBox1, QStringLiteral("CustomerNameEdit"), 96, 17, 185);
    ClientTypeRadioGroup = new TRadioGroup(
        QStringLiteral("ClientTypeRadioGroup"), QStringLiteral("Client Type"),
        {QStringLiteral("Single Machine"), QStringLiteral("Multi Machine Client")}, 2, GroupBox1);
    ClientTypeRadioGroup->setGeometry(8, 40, 273, 38);
    connect(ClientTypeRadioGroup, &TRadioGroup::Click, this,
            handler([this] { ClientTypeRadioGroupClick(); }));

    // Customer contact.
    GroupBox2 = new QGroupBox(QStringLiteral("Customer Contact"), this);
    GroupBox2->setObjectName(QStringLiteral("GroupBox2"));
    GroupBox2->setGeometry(8, 183, 289, 137);
    // Each row pairs a label with the address of the member that receives its edit, so the loop
    // below can both create the edit and store it.
    const struct {
        const char* label;
        const char* caption;
        const char* edit;
        QLineEdit** field;
    } contacts[] = {
        {"Label2", "Name", "CustomerContactNameEdit", &CustomerContactNameEdit},
        {"Label3", "Phone (direct)", "CustomerContactPhoneEdit", &CustomerContactPhoneEdit},
        {"Label4", "Email", "CustomerContactEmailEdit", &CustomerContactEmailEdit},
        {"Label5", "Location", "CustomerLocationEdit", &CustomerLocationEdit},
    };
    for (int i = 0; i < 4; ++i) {
        // Rows are 27 pixels apart, giving tops of 22, 49, 76 and 103. Labels sit 3 pixels lower
        // than their edits so that the text lines up.
        const int top = 22 + 27 * i;
        MakeLabel(GroupBox2, QString::fromLatin1(contacts[i].label),
                  QString::fromLatin1(contacts[i].caption), 8, top + 3);
        *contacts[i].field =
            MakeEdit(GroupBox2, QString::fromLatin1(contacts[i].edit), 96, top, 185);
    }

    // Recipients.
    GroupBox3 = new QGroupBox(QStringLiteral("Recipients"), this);
    GroupBox3->setObjectName(QStringLiteral("GroupBox3"));
    GroupBox3->setGeometry(8, 320, 289, 105);
    CheckBox1 = MakeCheckBox(GroupBox3, QStringLiteral("CheckBox1"),
                             QStringLiteral("VELTRIX Machine Status Server"), 8, 18, 270);
    // This box is for display: it is ticked, cannot be changed, and FormCloseQuery does not read
    // it.
    CheckBox1->setChecked(true);
    CheckBox1->setEnabled(false);
    for (int i = 0; i < MaxRecipients; ++i) {
        const int top = 38 + 22 * i;
        QCheckBox* box =
            MakeCheckBox(GroupBox3, QStringLiteral("Receipant%1CheckBox").arg(i + 1),
                         QStringLiteral("%1 Email Address").arg(i + 1), 8, top + 2, 112);
        QLineEdit* edit =
            MakeEdit(GroupBox3, QStringLiteral("Recipient%1AddressEdit").arg(i + 1), 122, top, 159);
        edit->setReadOnly(true);
        // QLineEdit has no signal for a click, so the dialog watches the edit's mouse events in
        // eventFilter and asks for the password there.
        edit->installEventFilter(this);
        RecipientCheckBoxes[i] = box;
        RecipientAddressEdits[i] = edit;
        // toggled is also emitted when code changes the tick, but not when setChecked leaves it as
        // it was. FormShow therefore calls the handler itself as well.
        connect(box, &QCheckBox::toggled, this,
                handler([this, box] { Receipant1CheckBoxClick(box); }));
    }

    // Machine lines: the tabs above one panel that shows the selected record.
    MachineLinesTabControl = new QTabBar(this);
    MachineLinesTabControl->setObjectName(QStringLiteral("MachineLinesTabControl"));
    MachineLinesTabControl->setExpanding(false);
    MachineLinesTabControl->setDrawBase(false);
    MachineLinesTabControl->addTab(QStringLiteral("Line 1"));
    // The tab bar's height depends on style and font, so the panel is placed from it. With a
    // height of 24 the panel starts at 31 and is 298 high; its lower edge comes to 329 for any tab
    // height, just above the file filters at 335.
    const int tabHeight = MachineLinesTabControl->sizeHint().height();
    MachineLinesTabControl->setGeometry(306, 8, 388, tabHeight);
    MachineLinesPanel = new QFrame(this);
    MachineLinesPanel->setObjectName(QStringLiteral("MachineLinesPanel"));
    MachineLinesPanel->setFrameShape(QFrame::StyledPanel);
    MachineLinesPanel->setGeometry(306, 8 + tabHeight - 1, 388, 321 - tabHeight + 1);
    // The panel begins one pixel inside the tab bar's area. Lowering it keeps the tabs drawn over
    // its top frame line, so the selected tab appears joined to the panel.
    MachineLinesPanel->lower();
    // Connected after the first tab was added, because adding a tab to an empty bar already emits
    // currentChanged.
    connect(MachineLinesTabControl, &QTabBar::currentChanged, this,
            handler([this] { MachineLinesTabControlChange(); }));

    QWidget* p = MachineLinesPanel;
    MakeLabel(p, QStringLiteral("Label6"), QStringLiteral("Line Name"), 8, 13);
    LineNameEdit = MakeEdit(p, QStringLiteral("LineNameEdit"), 96, 10, 188);
    LineActiveCheckBox = MakeCheckBox(p, QStringLiteral("LineActiveCheckBox"),
                                      QStringLiteral("Line active"), 294, 12, 86);
    MakeLabel(p, QStringLiteral("Label7"), QStringLiteral("Line Serial"), 8, 40);
    LineSerialEdit = MakeEdit(p, QStringLiteral("LineSerialEdit"), 96, 37, 188);
    BitBtn3 = MakeButton(p, QStringLiteral("BitBtn3"), QStringLiteral("Detect"), 294, 35, 75, 25);
    MakeLabel(p, QStringLiteral("Label8"), QStringLiteral("CTP Type"), 8, 67);
    LineCTPTypeEdit = MakeEdit(p, QStringLiteral("LineCTPTypeEdit"), 96, 64, 273);
    MakeLabel(p, QStringLiteral("Label9"), QStringLiteral("Teamviewer ID"), 8, 94);
    LineTeamviewerIDEdit = MakeEdit(p, QStringLiteral("LineTeamviewerIDEdit"), 96, 91, 188);
    DetectTWIDBitBtn = MakeButton(p, QStringLiteral("DetectTWIDBitBtn"), QStringLiteral("Detect"),
                                  294, 89, 75, 25);
    UseSubFoldersCheckBox = MakeCheckBox(p, QStringLiteral("UseSubFoldersCheckBox"),
                                         QStringLiteral("Use sub folders"), 96, 118, 188);
    MakeLabel(p, QStringLiteral("Label10"), QStringLiteral("Attachment Folders"), 8, 140);
    FolderSelectListBox = new QListWidget(p);
    FolderSelectListBox->setObjectName(QStringLiteral("FolderSelectListBox"));
    // The list takes the rest of the panel's height less a margin of 8: with a panel of 298 it is
    // 134 high.
    FolderSelectListBox->setGeometry(8, 156, 278, MachineLinesPanel->height() - 156 - 8);
    BitBtn1 = MakeButton(p, QStringLiteral("BitBtn1"), QStringLiteral("Add"), 294, 156, 75, 25);
    BitBtn2 = MakeButton(p, QStringLiteral("BitBtn2"), QStringLiteral("Delete"), 294, 187, 75, 25);
    connect(BitBtn1, &QPushButton::clicked, this, handler([this] { BitBtn1Click(); }));
    connect(BitBtn2, &QPushButton::clicked, this, handler([this] { BitBtn2Click(); }));
    connect(BitBtn3, &QPushButton::clicked, this, handler([this] { BitBtn3Click(); }));
    connect(DetectTWIDBitBtn, &QPushButton::clicked, this,
            handler([this] { DetectTWIDBitBtnClick(); }));

    // File filters: two boxes per column, three columns; "Set up" sits in the
    // group's frame.
    GroupBox4 =
        new QGroupBox(QStringLiteral("File Filters (No Filter selected = ALL FILES | *.*)"), this);
    GroupBox4->setObjectName(QStringLiteral("GroupBox4"));
    GroupBox4->setGeometry(303, 335, 391, 90);
    // n / 2 is the column and n % 2 the row: box 3 is in column 1, row 1, at left 136 and top 58.
    // FilterCheckBox finds the boxes by these object names, so both places must build the name
    // alike. The captions are replaced by ShowFileFilters.
    for (int n = 0; n < MaxFileFilters; ++n)
        MakeCheckBox(GroupBox4, QStringLiteral("CheckBoxFilter%1").arg(n),
                     QStringLiteral("CheckBoxFilter%1").arg(n), 10 + 126 * (n / 2),
                     28 + 30 * (n % 2), 122);
    Button1 =
        MakeButton(GroupBox4, QStringLiteral("Button1"), QStringLiteral("Set up"), 326, 0, 57, 20);
    connect(Button1, &QPushButton::clicked, this, handler([this] { Button1Click(); }));

    // Test commands for the encoded container; nobody can reach them.
    Button2 =
        MakeButton(this, QStringLiteral("Button2"), QStringLiteral("Button2"), 225, 16, 75, 25);
    Button3 =
        MakeButton(this, QStringLiteral("Button3"), QStringLiteral("Button3"), 225, 43, 75, 25);
    // Hidden explicitly, because child widgets that were not hidden appear together with the
    // dialog.
    Button2->setVisible(false);
    Button3->setVisible(false);
    connect(Button2, &QPushButton::clicked, this, handler([this] { Button2Click(); }));
    connect(Button3, &QPushButton::clicked, this, handler([this] { Button3Click(); }));

    // The design-time texts, replaced at every showing.
    for (QLineEdit* edit : findChildren<QLineEdit*>())
        edit->setText(edit->objectName());
}

// --- Showing ------------------------------------------------------------------

void TEmailSetUpForm::FormCreate() {
    SessionEnding = false;
    SuppressRelayDialog = true;
}

// Every show event refills the controls from Settings, so edits that were turned down at the last
// close do not come back.
void TEmailSetUpForm::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    RunHandler(this, [this] { FormShow(); });
}

void TEmailSetUpForm::FormShow() {
    // A session end that was called off leaves the flag set; a new showing
    // means the session goes on.
    SessionEnding = false;

    // Raised before the stored method is selected, so that a Click coming from that selection does
    // not open the relay server dialog over the set-up. SendingMethodRadioGroupClick lowers it
    // again.
    SuppressRelayDialog = true;
    SendingMethodRadioGroup->SetItemIndex(Settings.SendingMethod);
    // Without a selected item the index is negative; max turns that into 0, so the focus goes to
    // the first button.
    if (QRadioButton* item =
            SendingMethodRadioGroup->Item(std::max(0, SendingMethodRadioGroup->ItemIndex())))
        item->setFocus();

    CustomerNameEdit->setText(QText(Settings.CustomerName));
    CustomerLocationEdit->setText(QText(Settings.Location));
    CustomerContactNameEdit->setText(QText(Settings.ContactName));
    CustomerContactPhoneEdit->setText(QText(Settings.ContactPhone));
    CustomerContactEmailEdit->setText(QText(Settings.ContactEmail));
    for (int i = 0; i < MaxRecipients; ++i) {
        RecipientCheckBoxes[i]->setChecked(Settings.RecipientActive[i]);
        RecipientAddressEdits[i]->setText(QText(Settings.RecipientEmail[i]));
        RecipientAddressEdits[i]->setReadOnly(true);
    }
    // A box whose tick did not change above emitted no toggled. A recipient stored as inactive,
    // for instance, may find its box already unticked, and its edit would stay enabled without
    // this pass.
    for (QCheckBox* box : RecipientCheckBoxes)
        Receipant1CheckBoxClick(box);

    ClientTypeRadioGroup->SetItemIndex(Settings.ClientType);

    // The panel edits these copies, never Settings itself, so answering No on closing simply
    // leaves Settings as it was. They are taken before ShowLineTabs, which fills the panel from
    // them.
    SingleMachineCopy = Settings.SingleMachine;
    LineCopies = Settings.Lines;
    ShowLineTabs(Settings.ClientType);

    ShowFileFilters();
}

// --- Line records ---------------------------------------------------------------

void TEmailSetUpForm::ShowLineTabs(int ClientType) {
    // Without the blocker, adding tabs would run MachineLinesTabControlChange while the panel
    // still holds the previous record. On a switch to several machines, the single machine's texts
    // would be stored into a line's copy.
    const QSignalBlocker quiet(MachineLinesTabControl); // selecting in code is no tab change
    while (MachineLinesTabControl->count() > 0)
        MachineLinesTabControl->removeTab(0);
    // Remembers which kind of record the panel holds. The store and tab functions go by this flag
    // rather than by the radio group, which may already have moved on.
    MultiMachineShown = ClientType != SingleMachineClient;
    if (MultiMachineShown) {
        for (int i = 1; i <= MaxLines; ++i)
            MachineLinesTabControl->addTab(QStringLiteral("Line %1").arg(i));
        MachineLinesTabControl->setCurrentIndex(0);
        // CurrentLine must name the record on the panel, because the next tab change stores the
        // panel's texts into that copy.
        CurrentLine = 0;
        LineActiveCheckBox->setVisible(true);
        ShowLineRecord(LineCopies[0]);
    } else {
        MachineLinesTabControl->addTab(QStringLiteral("Single Machine"));
        LineActiveCheckBox->setVisible(false);
        ShowLineRecord(SingleMachineCopy);
    }
}

// Fills the panel from one record. Empty folder entries are skipped, so folders in slots 0 and 7
// appear as the first two items, and StoreLineRecord later puts them into slots 0 and 1.
void TEmailSetUpForm::ShowLineRecord(const TCTPLineCFG& Record) {
    LineNameEdit->setText(QText(Record.Name));
    LineSerialEdit->setText(QText(Record.Serial));
    LineCTPTypeEdit->setText(QText(Record.CTPType));
    LineTeamviewerIDEdit->setText(QText(Record.TeamviewerID));
    UseSubFoldersCheckBox->setChecked(Record.UseSubFolders);
    FolderSelectListBox->clear();
    for (const std::string& folder : Record.Folders)
        if (!folder.empty())
            FolderSelectListBox->addItem(QText(folder));
    if (MultiMachineShown) {
        LineActiveCheckBox->setVisible(true);
        LineActiveCheckBox->setChecked(Record.Active);
    }
}

// Takes the panel's texts into Record, the counterpart of ShowLineRecord. The panel must still
// show that same record, or one line's data would overwrite another's.
void TEmailSetUpForm::StoreLineRecord(TCTPLineCFG& Record) {
    Record.Name = StdText(LineNameEdit->text());
    Record.Serial = StdText(LineSerialEdit->text());
    Record.CTPType = StdText(LineCTPTypeEdit->text());
    Record.TeamviewerID = StdText(LineTeamviewerIDEdit->text());
    Record.UseSubFolders = UseSubFoldersCheckBox->isChecked();
    // For the single machine the box is hidden and may still hold the tick of a line shown
    // earlier, so Active is left as it is.
    if (MultiMachineShown)
        Record.Active = LineActiveCheckBox->isChecked();
    // All slots are emptied first; otherwise a list that became shorter would leave deleted
    // folders behind in the upper slots.
    for (std::string& folder : Record.Folders)
        folder.clear();
    // Add refuses more than a record holds, so every item has its slot.
    const int count = std::min(FolderSelectListBox->count(), MaxFolders);
    for (int i = 0; i < count; ++i)
        Record.Folders[i] = StdText(FolderSelectListBox->item(i)->text());
}

void TEmailSetUpForm::ClientTypeRadioGroupClick() {
    // Edits to the shown record since the last tab change are dropped.
    ShowLineTabs(ClientTypeRadioGroup->ItemIndex());
}

void TEmailSetUpForm::MachineLinesTabControlChange() {
    if (!MultiMachineShown)
        return;
    StoreLineRecord(LineCopies[CurrentLine]);
    // The clamp covers the index -1, which a tab bar reports when it has no current tab.
    CurrentLine = std::clamp(MachineLinesTabControl->currentIndex(), 0, MaxLines - 1);
    ShowLineRecord(LineCopies[CurrentLine]);
}

// --- Sending method -------------------------------------------------------------

void TEmailSetUpForm::ShowRelayServerDialog() {
    // The exception reaches the user as an error box, since both callers run inside RunHandler.
    if (!SMTPRelayServerSetUpForm)
        throw std::runtime_error("The relay server dialog is not available.");
    SMTPRelayServerSetUpForm->exec();
}

// Opens the relay dialog when the relay server is chosen, unless the flag is up. The flag holds
// for one click: whatever the outcome, it is lowered, and that happens before the modal dialog
// opens.
void TEmailSetUpForm::SendingMethodRadioGroupClick() {
    const bool open =
        SendingMethodRadioGroup->ItemIndex() == SMTPRelayServer && !SuppressRelayDialog;
    SuppressRelayDialog = false;
    if (open)
        ShowRelayServerDialog();
}

void TEmailSetUpForm::SendingMethodRadioGroupContextPopup() {
    SetUpSMTPRelayServer1->setEnabled(SendingMethodRadioGroup->ItemIndex() == SMTPRelayServer);
}

void TEmailSetUpForm::SetUpSMTPRelayServer1Click() {
    ShowRelayServerDialog();
}

// --- Folders ----------------------------------------------------------------------

void TEmailSetUpForm::BitBtn1Click() {
    // Checked before the folder dialog opens, so nobody picks a folder that cannot be taken. It
    // also guards StoreLineRecord, which would cut off anything beyond MaxFolders.
    if (FolderSelectListBox->count() >= MaxFolders) {
        QMessageBox::warning(
            this, MessageCaption(),
            QStringLiteral("A line holds at most %1 folders; the folder list is full.\n"
                           "Delete a folder before adding another one.")
                .arg(MaxFolders));
        return;
    }
    QFileDialog dialog(this, QStringLiteral("Select Directory"));
    dialog.setObjectName(QStringLiteral("SelectDirectoryDialog"));
    dialog.setFileMode(QFileDialog::Directory);
    dialog.setOption(QFileDialog::ShowDirsOnly, true);
    dialog.setLabelText(QFileDialog::Accept, QStringLiteral("Select"));
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return;
    // Converted before the comparison, because the list holds native paths and the duplicate check
    // compares plain text.
    const QString path = NativePath(dialog.selectedFiles().first());
    for (int i = 0; i < FolderSelectListBox->count(); ++i)
        if (FolderSelectListBox->item(i)->text() == path) {
            QMessageBox::information(this, MessageCaption(),
                                     path + QStringLiteral("\nis already in folder list!"));
            return;
        }
    // The folder is only in the list so far; it enters the record when StoreLineRecord runs.
    FolderSelectListBox->addItem(path);
}

void TEmailSetUpForm::BitBtn2Click() {
    QListWidgetItem* item = FolderSelectListBox->currentItem();
    // A list can have a current item that is not selected, so both are checked: Delete acts only
    // on an item the user sees highlighted.
    if (!item || !item->isSelected())
        return;
    // takeItem removes the item from the list and hands over its ownership, so it has to be
    // deleted here.
    if (QMessageBox::question(this, QStringLiteral("Confirm"),
                              QStringLiteral("Are you sure to delete selected item?"),
                              QMessageBox::Yes | QMessageBox::No) == QMessageBox::Yes)
        delete FolderSelectListBox->takeItem(FolderSelectListBox->row(item));
}

// --- Detect -----------------------------------------------------------------------

void TEmailSetUpForm::BitBtn3Click() {
    QFileDialog dialog(this, QStringLiteral("Select Exposer Param File"));
    dialog.setObjectName(QStringLiteral("SelectExposerParamFileDialog"));
    dialog.setFileMode(QFileDialog::ExistingFile);
    dialog.setDefaultSuffix(QStringLiteral("exp"));
    dialog.setNameFilter(QStringLiteral("Exposer Files (*.exp)"));
    dialog.setLabelText(QFileDialog::Accept, QStringLiteral("Select"));
    // The last of the machine software's folders that exists wins.
    QString start;
    for (const QString& folder : ExposerFileStartFolders)
        if (QFileInfo(folder).isDir())
            start = folder;
    if (!start.isEmpty())
        dialog.setDirectory(start);
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return;
    // Both values are read from the chosen file and replace the panel's texts. They reach the
    // settings like typed input, through the record and the save question.
    const std::string file = StdText(NativePath(dialog.selectedFiles().first()));
    LineSerialEdit->setText(QText(GetExposerParameter(file, 32)));
    LineCTPTypeEdit->setText(QText(GetExposerParameter(file, 2)));
}

void TEmailSetUpForm::DetectTWIDBitBtnClick() {
    LineTeamviewerIDEdit->setText(QText(GetTeamViewerID(TeamViewerSource)));
}

// --- Recipients -------------------------------------------------------------------

void TEmailSetUpForm::Receipant1CheckBoxClick(QCheckBox* Sender) {
    // Finds the edit by the position of its box, as both arrays run in step. Unticking a recipient
    // greys out its address but keeps the text, which is still saved.
    for (int i = 0; i < MaxRecipients; ++i)
        if (RecipientCheckBoxes[i] == Sender)
            RecipientAddressEdits[i]->setEnabled(Sender->isChecked());
}

// Turns a left button release inside an enabled address edit into a click; a release outside the
// edit, after dragging away, does not count. The read-only state is not looked at, so a click in
// an unlocked edit asks again. The event then goes on to the base class, and the edit still places
// its cursor.
bool TEmailSetUpForm::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::MouseButtonRelease &&
        static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) {
        for (QLineEdit* edit : RecipientAddressEdits)
            if (watched == edit && edit->isEnabled() &&
                edit->rect().contains(static_cast<QMouseEvent*>(event)->position().toPoint()))
                RunHandler(this, [this, edit] { Recipient1AddressEditClick(edit); });
    }
    return QDialog::eventFilter(watched, event);
}

void TEmailSetUpForm::Recipient1AddressEditClick(QLineEdit* Sender) {
    // The prompt runs an event loop of its own, in which another click could arrive here; the flag
    // keeps a second prompt from opening on top of the first.
    if (InPasswordPrompt)
        return;
    InPasswordPrompt = true;
    // The destructor lowers the flag on every way out, also when an exception leaves the function.
    // Otherwise no further click would bring up the prompt.
    struct TReset {
        bool& flag;
        ~TReset() { flag = false; }
    } reset{InPasswordPrompt};

    QInputDialog box(this);
    box.setObjectName(QStringLiteral("PasswordInputBox"));
    box.setWindowTitle(QStringLiteral("Specify your previleges"));
    // The window manager's title bar holds the whole title beside its buttons,
    // in a title font that may be larger and bolder than the dialog's.
    box.setMinimumWidth(
        QFontMetrics(QApplication::font()).horizontalAdvance(box.windowTitle()) * 3 / 2 + 160);
    box.setLabelText(QStringLiteral("Enter Password"));
    box.setTextEchoMode(QLineEdit::Password);
    box.setTextValue(QString());
    box.setStyleSheet(QStringLiteral("QLineEdit { lineedit-password-character: 42; }")); // "*"
    // Stays empty when the prompt is cancelled; the function does not return then but goes on to
    // the comparisons with the empty text.
    std::string entry;
    if (box.exec() == QDialog::Accepted)
        entry = StdText(box.textValue());
    box.setTextValue(QString());

    // The hashes are slow on purpose: a fraction of a second each.
    QApplication::setOverrideCursor(Qt::WaitCursor);
    // Both hashes are tried, since one password may match both: then the edit is unlocked and also
    // receives the partner address.
    const bool unlocks = PasswordMatches(entry, Settings.RecipientUnlockHash);
    const bool partner = PasswordMatches(entry, Settings.PartnerAddressHash);
    QApplication::restoreOverrideCursor();
    // Overwritten only now, because both comparisons need the text.
    std::fill(entry.begin(), entry.end(), '\0');

    const bool matched = unlocks || partner;
    // Unlocking leaves the address as it stands for the user to edit. The partner password fills
    // in its address without changing whether the edit is read-only.
    if (unlocks)
        Sender->setReadOnly(false);
    if (partner)
        Sender->setText(QString::fromLatin1(PartnerStatusServerAddress));
    // Without a match the edit is locked again and its address gives way to the placeholder, which
    // a later save stores like any other address.
    if (!matched) {
        Sender->setReadOnly(true);
        Sender->setText(QString::fromLatin1(PlaceholderAddress));
    }
}

// --- File filters -----------------------------------------------------------------

QCheckBox* TEmailSetUpForm::FilterCheckBox(int n) const {
    // Looks the box up by the object name given in BuildControls. n must lie between 0 and
    // MaxFileFilters - 1, because callers use the result without checking for null.
    return GroupBox4->findChild<QCheckBox*>(QStringLiteral("CheckBoxFilter%1").arg(n));
}

// Shows the three states of Active: -1 is a disabled, unticked box, 0 an enabled one without a
// tick and 1 an enabled one with a tick. FormCloseQuery translates them back the same way.
void TEmailSetUpForm::ShowFileFilters() {
    for (int n = 0; n < MaxFileFilters; ++n) {
        const TFileFilter& filter = Settings.FileFilters[n];
        QCheckBox* box = FilterCheckBox(n);
        box->setEnabled(filter.Active != -1);
        box->setChecked(filter.Active == 1);
        box->setText(PlainCaption(filter.Name + " | " + filter.Wildcard));
    }
}

void TEmailSetUpForm::Button1Click() {
    if (!FileFilterSetUpForm)
        throw std::runtime_error("The file filter dialog is not available.");
    // The result is not needed: however the dialog ended, the boxes are then drawn again from
    // Settings. Ticks set here but not yet saved give way to the stored ones.
    FileFilterSetUpForm->exec();
    ShowFileFilters();
}

// --- Test commands ----------------------------------------------------------------

namespace {

// Returns an empty string when the user cancels, and the callers take that as the sign to stop.
QString ChooseExistingFile(QWidget* parent, const QString& title) {
    QFileDialog dialog(parent, title);
    dialog.setFileMode(QFileDialog::ExistingFile);
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return {};
    return dialog.selectedFiles().first();
}

} // namespace

void TEmailSetUpForm::Button2Click() {
    const QString file = ChooseExistingFile(this, QStringLiteral("Select file to encode"));
    if (file.isEmpty())
        return;
    // The result goes beside the chosen file under a fixed name. Success is silent; a result other
    // than 0 brings up the message.
    const QString target =
        QFileInfo(file).absoluteDir().filePath(QStringLiteral("encodedTest.zip"));
    if (EncodeEzipFile(StdText(NativePath(file)), StdText(NativePath(target))) != 0)
        QMessageBox::information(this, MessageCaption(), QStringLiteral("Fehler"));
}

void TEmailSetUpForm::Button3Click() {
    const QString file = ChooseExistingFile(this, QStringLiteral("Select file to decode"));
    if (file.isEmpty())
        return;
    const QString target =
        QFileInfo(file).absoluteDir().filePath(QStringLiteral("DEcodedTest.zip"));
    if (DecodeEzipFile(StdText(NativePath(file)), StdText(NativePath(target))) != 0)
        QMessageBox::information(this, MessageCaption(), QStringLiteral("Fehler"));
}

// --- Closing ----------------------------------------------------------------------

void TEmailSetUpForm::QueryEndSession() {
    // Set before reject, which leads to FormCloseQuery: with the flag up it lets the dialog close
    // without asking and without saving. A hidden dialog just keeps the flag until FormShow clears
    // it.
    SessionEnding = true;
    if (isVisible())
        reject();
}

// Escape and the window's close button both arrive here through QDialog, so the save question
// cannot be bypassed by either. canClose starts as true: if the query throws, the error is shown
// and the dialog still closes.
void TEmailSetUpForm::reject() {
    bool canClose = true;
    RunHandler(this, [&] { canClose = FormCloseQuery(); });
    if (canClose)
        QDialog::reject();
}

bool TEmailSetUpForm::FormCloseQuery() {
    // Locked before the question is asked, so even after Cancel an address needs the password
    // again.
    for (QLineEdit* edit : RecipientAddressEdits)
        edit->setReadOnly(true);
    if (SessionEnding)
        return true;

    const auto answer = QMessageBox::question(
        this, QStringLiteral("Confirm"), QStringLiteral("Do you want to save your settings"),
        QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel);
    if (answer == QMessageBox::Cancel)
        return false;
    if (answer != QMessageBox::Yes)
        return true;

    // The transmission thread takes its snapshots under the same lock.
    auto lock = LockSettings();
    // The button indexes are stored as they are. The captions in BuildControls must therefore keep
    // the order of the enum values, for instance SMTPRelayServer as the third button with index 2.
    Settings.SendingMethod = SendingMethodRadioGroup->ItemIndex();
    Settings.CustomerName = StdText(CustomerNameEdit->text());
    Settings.ClientType = ClientTypeRadioGroup->ItemIndex();
    Settings.Location = StdText(CustomerLocationEdit->text());
    Settings.ContactName = StdText(CustomerContactNameEdit->text());
    Settings.ContactPhone = StdText(CustomerContactPhoneEdit->text());
    Settings.ContactEmail = StdText(CustomerContactEmailEdit->text());
    for (int i = 0; i < MaxRecipients; ++i) {
        Settings.RecipientActive[i] = RecipientCheckBoxes[i]->isChecked();
        Settings.RecipientEmail[i] = StdText(RecipientAddressEdits[i]->text());
    }
    MachineLinesTabControlChange(); // stores the shown line in multi-machine mode
    // Only the records of the chosen client type are written; those of the other type keep their
    // earlier values in Settings.
    if (Settings.ClientType != SingleMachineClient) {
        Settings.Lines = LineCopies;
    } else {
        StoreLineRecord(SingleMachineCopy); // the single machine's Active keeps its value
        Settings.SingleMachine = SingleMachineCopy;
    }
    for (int n = 0; n < MaxFileFilters; ++n) {
        const QCheckBox* box = FilterCheckBox(n);
        // A disabled box goes back to -1, so a filter that is not available stays so and does not
        // turn into 0, which means available.
        Settings.FileFilters[n].Active = box->isEnabled() ? (box->isChecked() ? 1 : 0) : -1;
    }
    // SaveSettings takes the same lock, and std::mutex cannot be locked twice by one thread, so it
    // must be released first.
    lock.unlock();
    try {
        SaveSettings();
    } catch (const std::exception& e) {
        // The settings stay changed in memory and reach the file with the next save.
        ShowError(QString::fromUtf8(e.what()));
    }
    // Reached after a failed save too: the user has seen the error and the dialog closes.
    return true;
}

void TEmailSetUpForm::ShowError(const QString& text) {
    QMessageBox::critical(this, QStringLiteral("Error"), text);
}
