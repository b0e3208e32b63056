#pragma once

#include "settings/Settings.h"

#include <QDialog>
#include <QString>

#include <array>
#include <string>
#include <vector>

class QCheckBox;
class QFrame;
class QGroupBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QMenu;
class QAction;
class QPushButton;
class QTabBar;
class TRadioGroup;

// "Set Up": the one dialog that edits all settings. It has no OK or Cancel
// button; closing it asks whether to save. Line records are edited on working
// copies that are refilled from Settings at every showing and written back
// only when the user saves; the file filter and relay server dialogs write
// into Settings themselves when they are confirmed.
//
// Created once at program start and shown modally (exec) any number of times.
// Finds the file filter and relay server dialogs through setup/SetUpForms.h.
class TEmailSetUpForm : public QDialog {
    Q_OBJECT
public:
    explicit TEmailSetUpForm(QWidget* parent = nullptr);
    ~TEmailSetUpForm() override;

    // Event handlers.
    void FormCreate();
    void FormShow();
    bool FormCloseQuery(); // true = the dialog may close
    void ClientTypeRadioGroupClick();
    void SendingMethodRadioGroupClick();
    void SendingMethodRadioGroupContextPopup();
    void SetUpSMTPRelayServer1Click();
    void MachineLinesTabControlChange();
    void BitBtn1Click();          // "Add"
    void BitBtn2Click();          // "Delete"
    void BitBtn3Click();          // "Detect" beside the serial
    void DetectTWIDBitBtnClick(); // "Detect" beside the TeamViewer ID
    void Receipant1CheckBoxClick(QCheckBox* Sender);
    void Recipient1AddressEditClick(QLineEdit* Sender);
    void Button1Click(); // "Set up" of the file filters
    void Button2Click(); // hidden: encode a file into a container
    void Button3Click(); // hidden: decode a container

    void ShowLineTabs(int ClientType);
    void ShowLineRecord(const TCTPLineCFG& Record);
    void StoreLineRecord(TCTPLineCFG& Record);
    void ShowFileFilters();

    // The session is ending (the platform asks the application to save its
    // state): the dialog closes, when it is shown, without asking and without
    // storing anything.
    void QueryEndSession();

    bool SessionEnding = false;
    bool SuppressRelayDialog = true;
    TCTPLineCFG SingleMachineCopy;
    std::array<TCTPLineCFG, MaxLines> LineCopies;
    int CurrentLine = 0;

    // Where the exposer file dialog starts: the last of these that exists.
    std::vector<QString> ExposerFileStartFolders;
    // Where "Detect" looks for the TeamViewer ID.
    std::string TeamViewerSource;

public slots:
    void reject() override;

protected:
    void showEvent(QShowEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void BuildControls();
    void ShowRelayServerDialog();
    QCheckBox* FilterCheckBox(int n) const;
    void ShowError(const QString& text);

    // The client type that the line controls show: set by ShowLineTabs.
    bool MultiMachineShown = false;
    bool InPasswordPrompt = false;

    TRadioGroup* SendingMethodRadioGroup = nullptr;
    QMenu* PopupMenu1 = nullptr;
    QAction* SetUpSMTPRelayServer1 = nullptr;
    QGroupBox* GroupBox1 = nullptr;
    QLineEdit* CustomerNameEdit = nullptr;
    TRadioGroup* ClientTypeRadioGroup = nullptr;
    QGroupBox* GroupBox2 = nullptr;
    QLineEdit* CustomerContactNameEdit = nullptr;
    QLineEdit* CustomerContactPhoneEdit = nullptr;
    QLineEdit* CustomerContactEmailEdit = nullptr;
    QLineEdit* CustomerLocationEdit = nullptr;
    QGroupBox* GroupBox3 = nullptr;
    QCheckBox* CheckBox1 = nullptr;
    std::array<QCheckBox*, MaxRecipients> RecipientCheckBoxes{};
    std::array<QLineEdit*, MaxRecipients> RecipientAddressEdits{};
    QTabBar* MachineLinesTabControl = nullptr;
    QFrame* MachineLinesPanel = nullptr;
    QLineEdit* LineNameEdit = nullptr;
    QCheckBox* LineActiveCheckBox = nullptr;
    QLineEdit* LineSerialEdit = nullptr;
    QPushButton* BitBtn3 = nullptr;
    QLineEdit* LineCTPTypeEdit = nullptr;
    QLineEdit* LineTeamviewerIDEdit = nullptr;
    QPushButton* DetectTWIDBitBtn = nullptr;
    QCheckBox* UseSubFoldersCheckBox = nullptr;
    QListWidget* FolderSelectListBox = nullptr;
    QPushButton* BitBtn1 = nullptr;
    QPushButton* BitBtn2 = nullptr;
    QGroupBox* GroupBox4 = nullptr;
    QPushButton* Button1 = nullptr;
    QPushButton* Button2 = nullptr;
    QPushButton* Button3 = nullptr;
};
