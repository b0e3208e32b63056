// The three set-up dialogs, driven as a user would: clicks, typing, and the
// answers to the message boxes, input boxes and file dialogs they open.
#include "setup/EmailSetUpForm.h"
#include "setup/FileFilterSetUpForm.h"
#include "setup/SMTPRelayServerSetUpForm.h"
#include "setup/SetUpForms.h"

#include "platform/Files.h"
#include "settings/Placeholders.h"
#include "settings/Scrambler.h"
#include "settings/ScramblerKeys.h"
#include "settings/Settings.h"
#include "setup/PartnerAddress.h"
#include "setup/PasswordHash.h"

#include "TempDir.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QContextMenuEvent>
#include <QDir>
#include <QFileDialog>
#include <QInputDialog>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QStyle>
#include <QTabBar>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

namespace {

namespace fs = std::filesystem;

using TAnswer = std::function<void(QWidget*)>;

// --- Answers to the windows that a handler opens modally ----------------------------

TAnswer Press(QMessageBox::StandardButton button, QString* text = nullptr) {
    // The lambda runs later, from the watcher's timer, so it copies the button and the pointer.
    // What text points to must still exist when the window opens.
    return [=](QWidget* w) {
        auto* box = qobject_cast<QMessageBox*>(w);
        if (!box) {
            ADD_FAILURE() << "expected a message box, got \"" << w->windowTitle().toStdString()
                          << "\"";
            // Closing the wrong window lets the handler that opened it return; left open, it would
            // block the test for good.
            w->close();
            return;
        }
        // The text is read before the click, because the click ends the box.
        if (text)
            *text = box->text();
        // button() gives null when the box lacks that button. Such a box is rejected so that the
        // blocked handler goes on and the test ends with a failure instead of hanging.
        if (QAbstractButton* b = box->button(button)) {
            b->click();
        } else {
            ADD_FAILURE() << "the box has no such button: " << box->text().toStdString();
            box->reject();
        }
    };
}

// Picks path in a file dialog; *directory gets the folder the dialog started in.
TAnswer Choose(const std::string& path, QString* title = nullptr, QString* directory = nullptr) {
    return [=](QWidget* w) {
        auto* dialog = qobject_cast<QFileDialog*>(w);
        if (!dialog) {
            ADD_FAILURE() << "expected a file dialog, got \"" << w->windowTitle().toStdString()
                          << "\"";
            w->close();
            return;
        }
        if (title)
            *title = dialog->windowTitle();
        // Read before selectFile(), which moves the dialog to the folder of an absolute path and
        // would hide where it started.
        if (directory)
            *directory = dialog->directory().absolutePath();
        dialog->selectFile(QString::fromStdString(path));
        // accept() is protected in QFileDialog, so it is called by name through the meta-object.
        QMetaObject::invokeMethod(dialog, "accept");
    };
}

// Types entry into the password box and presses OK; nothing = Cancel.
TAnswer Password(std::optional<std::string> entry, bool* masked = nullptr) {
    // An empty entry and no entry are different cases: "" types nothing and presses OK, while
    // nullopt takes the Cancel path.
    return [=](QWidget* w) {
        auto* box = qobject_cast<QInputDialog*>(w);
        if (!box) {
            ADD_FAILURE() << "expected an input box, got \"" << w->windowTitle().toStdString()
                          << "\"";
            w->close();
            return;
        }
        EXPECT_EQ(box->windowTitle(), "Specify your previleges");
        EXPECT_EQ(box->labelText(), "Enter Password");
        auto* edit = box->findChild<QLineEdit*>();
        // The prompt has to open empty each time, without a trace of an earlier entry.
        EXPECT_EQ(edit->text(), "");
        // Masking takes two things: the edit must be in password mode, and its style must name "*"
        // as the character to show instead of the typed one.
        if (masked)
            *masked = edit->echoMode() == QLineEdit::Password &&
                      edit->style()->styleHint(QStyle::SH_LineEdit_PasswordCharacter, nullptr,
                                               edit) == '*';
        if (!entry) {
            box->reject();
            return;
        }
        QTest::keyClicks(edit, QString::fromStdString(*entry));
        box->accept();
    };
}

// Finds a control by its object name and type. A missing one throws with the name in the message,
// so callers can use the result without a null check.
template <class T> T* Child(QWidget* parent, const char* name) {
    T* child = parent->findChild<T*>(QString::fromLatin1(name));
    if (!child)
        throw std::runtime_error(std::string("no control ") + name);
    return child;
}

// --- Fixture ----------------------------------------------------------------------------

class SetUpDialog : public testing::Test {
protected:
    // Settings is a global that the dialogs read and write, so each test starts by resetting it
    // and loading from a path in its own folder. The forms are built after that, and the watcher
    // starts last, once there is a form for it to leave alone.
    void SetUp() override {
        Settings = TSettings{};
        LoadSettings(dir.Path("emailClient.ini")); // a fresh installation
        form = std::make_unique<TEmailSetUpForm>();
        filterForm = std::make_unique<TFileFilterSetUpForm>();
        relayForm = std::make_unique<TSMTPRelayServerSetUpForm>();
        StartWatching(&watcher);
    }

    // Both directions are checked: an answer left in the queue means that a window did not open,
    // and a title in unexpected means that one opened unasked. The watcher stops first so that it
    // does not look at forms while they are destroyed.
    void TearDown() override {
        watcher.stop();
        EXPECT_TRUE(answers.empty()) << answers.size() << " expected window(s) never opened";
        EXPECT_TRUE(unexpected.empty())
            << "unexpected window: " << unexpected.join(", ").toStdString();
        relayForm.reset();
        filterForm.reset();
        form.reset();
    }

    // Every few milliseconds: a modal window other than the set-up dialog gets
    // the next answer in line; one that nobody expected is noted and closed.
    void StartWatching(QTimer* timer) {
        timer->setInterval(5);
        // A handler that opens a modal window blocks in that window's own event loop, which still
        // serves timers. This is how the watcher can answer while the test itself waits inside
        // click() or close().
        QObject::connect(timer, &QTimer::timeout, [this] {
            QWidget* w = QApplication::activeModalWidget();
            // The set-up dialog is modal too and has to be passed over, or it would eat the
            // answers. The lastAnswered test keeps a window that is still showing from getting a
            // second answer on the next tick.
            if (!w || w == form.get() || w == lastAnswered.data() || !w->isVisible())
                return;
            // Marked before the answer runs, since the timer may tick again while the answer is
            // still at work.
            lastAnswered = w;
            if (answers.empty()) {
                unexpected << w->windowTitle();
                w->close();
                // A window that refuses to close stays marked, so its title is noted once and not
                // again every 5 ms.
                if (!w->isVisible())
                    lastAnswered = nullptr;
                return;
            }
            // The answer leaves the queue before it is called: if it makes a further window open,
            // the tick that finds that window must see the next answer at the front.
            TAnswer answer = std::move(answers.front());
            answers.pop_front();
            answer(w);
            // The dialogs live on: the same one may open again later.
            if (lastAnswered && !lastAnswered->isVisible())
                lastAnswered = nullptr;
        });
        timer->start();
    }

    // Answers are used first in, first out, so they are queued in the order in which the windows
    // will open, and before the action that opens them, because that action does not return until
    // they are closed.
    void Expect(TAnswer answer) { answers.push_back(std::move(answer)); }

    // Opens the dialog as the main window does (modal), and runs what the
    // event loop would run.
    void Show() {
        // open() makes the dialog modal but returns at once, unlike exec(), so the test can go on
        // working with it. processEvents() then runs what the showing has queued.
        form->open();
        QCoreApplication::processEvents();
    }

    // The close box, answering the save question.
    void CloseAnswering(QMessageBox::StandardButton button) {
        // close() returns after the watcher has pressed the button, so the question is filled in
        // by the time it is compared, and the local variable is still alive when the answer writes
        // to it.
        QString question;
        Expect(Press(button, &question));
        form->close();
        EXPECT_EQ(question, "Do you want to save your settings");
    }

    // Searches below the set-up dialog alone; controls of the filter and relay dialogs are found
    // with Child and the window that the answer receives.
    template <class T> T* Control(const char* name) { return Child<T>(form.get(), name); }

    void Type(const char* edit, const QString& text) {
        auto* e = Control<QLineEdit>(edit);
        // With the old text selected, the typed keys replace it. An empty text types no key and so
        // would leave the old one in place.
        e->selectAll();
        QTest::keyClicks(e, text);
    }

    void ClickTab(int index) {
        auto* tabs = Control<QTabBar>("MachineLinesTabControl");
        // A real mouse click in the middle of the tab goes the user's way through the tab bar,
        // instead of setting the index from code.
        QTest::mouseClick(tabs, Qt::LeftButton, {}, tabs->tabRect(index).center());
    }

    void ClickRadio(const char* group, int item) {
        // Builds the object name from group and number, such as "ClientTypeRadioGroupItem1" for
        // item 1. The temporary string lives until the whole expression is done, so c_str() stays
        // valid for the search.
        Control<QRadioButton>((std::string(group) + "Item" + std::to_string(item)).c_str())
            ->click();
    }

    QStringList Folders() {
        QStringList items;
        auto* list = Control<QListWidget>("FolderSelectListBox");
        for (int i = 0; i < list->count(); ++i)
            items << list->item(i)->text();
        return items;
    }

    QStringList Tabs() {
        QStringList tabs;
        auto* bar = Control<QTabBar>("MachineLinesTabControl");
        for (int i = 0; i < bar->count(); ++i)
            tabs << bar->tabText(i);
        return tabs;
    }

    QString Text(const char* edit) { return Control<QLineEdit>(edit)->text(); }

    test::TempDir dir;
    std::unique_ptr<TEmailSetUpForm> form;
    std::unique_ptr<TFileFilterSetUpForm> filterForm;
    std::unique_ptr<TSMTPRelayServerSetUpForm> relayForm;
    QTimer watcher;
    // Filled by Expect and emptied from the front by the watcher; TearDown requires it to be
    // empty.
    std::deque<TAnswer> answers;
    QStringList unexpected;
    // A QPointer turns null when its widget is deleted, so a new window that happens to get the
    // same address is not taken for the one already answered.
    QPointer<QWidget> lastAnswered;
};

// --- Line records ---------------------------------------------------------------------------

TEST_F(SetUpDialog, LineEditsSurviveTabSwitchesAndYesStoresBothLines) {
    Settings.ClientType = MultiMachineClient;
    Settings.Lines[2].Name = "Press three";
    Settings.SingleMachine.Name = "Single";
    Show();
    EXPECT_EQ(Tabs(), QStringList({"Line 1", "Line 2", "Line 3", "Line 4", "Line 5"}));
    EXPECT_TRUE(Control<QCheckBox>("LineActiveCheckBox")->isVisible());

    Type("LineNameEdit", "Press one");
    Control<QCheckBox>("LineActiveCheckBox")->click();
    ClickTab(2);
    EXPECT_EQ(Text("LineNameEdit"), "Press three");
    Type("LineSerialEdit", "S-3");
    ClickTab(0);
    EXPECT_EQ(Text("LineNameEdit"), "Press one");
    EXPECT_TRUE(Control<QCheckBox>("LineActiveCheckBox")->isChecked());
    ClickTab(2);
    EXPECT_EQ(Text("LineSerialEdit"), "S-3");
    // "CTPx" is the name a line has by default. The typed names have to wait in the dialog across
    // tab switches until Yes is pressed.
    EXPECT_EQ(Settings.Lines[0].Name, "CTPx") << "nothing stored before Yes";

    CloseAnswering(QMessageBox::Yes);
    EXPECT_FALSE(form->isVisible());
    // Clearing the global and loading again makes the checks below read what was written to the
    // file, not what is still in memory.
    Settings = TSettings{};
    LoadSettings(dir.Path("emailClient.ini"));
    EXPECT_EQ(Settings.ClientType, MultiMachineClient);
    EXPECT_EQ(Settings.Lines[0].Name, "Press one");
    EXPECT_TRUE(Settings.Lines[0].Active);
    EXPECT_EQ(Settings.Lines[2].Name, "Press three");
    EXPECT_EQ(Settings.Lines[2].Serial, "S-3");
    // The record of the client type not in use has to survive the save as well.
    EXPECT_EQ(Settings.SingleMachine.Name, "Single");
}

// A value of the info block is one line: a pasted line break or tab is
// refused at entry, and plain text (also outside ASCII) goes in.
TEST_F(SetUpDialog, ControlCharactersAreRefusedOnEntry) {
    Show();
    for (const char* name : {"CustomerNameEdit", "LineNameEdit", "LineSerialEdit"}) {
        SCOPED_TRACE(name);
        auto* e = Control<QLineEdit>(name);
        e->clear();
        for (const QString& hostile : {QStringLiteral("Cust\r\nX-Evil: 1"), QStringLiteral("a\tb"),
                                       QStringLiteral("n\u0085el"), QStringLiteral("l\u2028s")}) {
            // insert() puts the whole string in at once, as a paste does. One bad character
            // refuses all of it: of "a\tb" not even the "a" may stay.
            e->insert(hostile);
            EXPECT_EQ(e->text(), QString()) << hostile.toStdString();
        }
        // Shows that the rule goes by control and line-break characters and not by a limit to
        // ASCII, which would also pass the refusals above.
        e->insert(QStringLiteral("M\u00fcller Druck"));
        EXPECT_EQ(e->text(), QStringLiteral("M\u00fcller Druck"));
    }
}

TEST_F(SetUpDialog, ChoosingAnotherClientTypeDropsUnsavedLineEdits) {
    Settings.ClientType = MultiMachineClient;
    Settings.SingleMachine.Name = "Single";
    Show();
    Type("LineNameEdit", "edited line 1");
    ClickRadio("ClientTypeRadioGroup", 0);
    EXPECT_EQ(Tabs(), QStringList({"Single Machine"}));
    EXPECT_EQ(Text("LineNameEdit"), "Single");
    EXPECT_FALSE(Control<QCheckBox>("LineActiveCheckBox")->isVisible());
    ClickRadio("ClientTypeRadioGroup", 1);
    EXPECT_EQ(Text("LineNameEdit"), "CTPx") << "the line edit was dropped";
    ClickRadio("ClientTypeRadioGroup", 0);
    // This edit is made under the type that is shown at closing, so Yes stores it, while the first
    // line keeps its default.
    Type("LineNameEdit", "Single edited");

    CloseAnswering(QMessageBox::Yes);
    EXPECT_EQ(Settings.ClientType, SingleMachineClient);
    EXPECT_EQ(Settings.SingleMachine.Name, "Single edited");
    EXPECT_EQ(Settings.Lines[0].Name, "CTPx");
}

TEST_F(SetUpDialog, SingleMachineYesKeepsItsActiveFlag) {
    // The active box is hidden for a single machine, so its state must not end up in the record.
    // Trying both values catches a save that writes a fixed one, which would be right in one of
    // the two passes.
    for (bool active : {false, true}) {
        Settings.SingleMachine.Active = active;
        Show();
        Type("LineNameEdit", "renamed");
        CloseAnswering(QMessageBox::Yes);
        EXPECT_EQ(Settings.SingleMachine.Active, active);
        EXPECT_EQ(Settings.SingleMachine.Name, "renamed");
    }
}

TEST_F(SetUpDialog, FolderGapsCloseUp) {
    // Slots 0, 3 and 99 are used with gaps between them. The list shows the three in order, and
    // saving writes them to slots 0, 1 and 2.
    Settings.SingleMachine.Folders[0] = "/data/a";
    Settings.SingleMachine.Folders[3] = "/data/b";
    Settings.SingleMachine.Folders[99] = "/data/c";
    Show();
    EXPECT_EQ(Folders(), QStringList({"/data/a", "/data/b", "/data/c"}));
    CloseAnswering(QMessageBox::Yes);
    const auto& folders = Settings.SingleMachine.Folders;
    EXPECT_EQ(folders[0], "/data/a");
    EXPECT_EQ(folders[1], "/data/b");
    EXPECT_EQ(folders[2], "/data/c");
    // The old slots 3 and 99 have to be cleared too; otherwise "/data/b" and "/data/c" would each
    // be stored twice.
    for (int i = 3; i < MaxFolders; ++i)
        EXPECT_EQ(folders[i], "") << i;
}

TEST_F(SetUpDialog, AddFolderRefusesDuplicatesAndAFullList) {
    // On a case-sensitive file system these two names are two folders, so having one in the list
    // must not refuse the other.
    fs::create_directories(dir.Path("Logs"));
    fs::create_directories(dir.Path("logs"));
    // Normalizing removes "." parts and doubled separators without touching the disk, so that the
    // stored text can equal the path that the dialog gives back.
    const std::string logs = fs::path(dir.Path("Logs")).lexically_normal().string();
    Settings.SingleMachine.Folders[0] = logs;
    Show();

    QString title, message;
    // One click opens two windows, the file dialog and then the message about the duplicate, so
    // two answers are queued in that order.
    Expect(Choose(logs, &title));
    Expect(Press(QMessageBox::Ok, &message));
    Control<QPushButton>("BitBtn1")->click();
    EXPECT_EQ(title, "Select Directory");
    EXPECT_EQ(message, QString::fromStdString(logs) + "\nis already in folder list!");
    EXPECT_EQ(Folders().size(), 1);

    const std::string otherCase = fs::path(dir.Path("logs")).lexically_normal().string();
    Expect(Choose(otherCase));
    Control<QPushButton>("BitBtn1")->click();
    EXPECT_EQ(Folders(),
              QStringList({QString::fromStdString(logs), QString::fromStdString(otherCase)}));
    CloseAnswering(QMessageBox::No);

    // A record has 100 slots: the 101st folder is refused before any folder is chosen.
    for (int i = 0; i < MaxFolders; ++i)
        Settings.SingleMachine.Folders[i] = "/f" + std::to_string(i);
    Show();
    // Just a message box is expected. If the file dialog came first, this answer would meet the
    // wrong kind of window and fail the test.
    Expect(Press(QMessageBox::Ok, &message));
    Control<QPushButton>("BitBtn1")->click();
    EXPECT_TRUE(message.contains("at most 100 folders")) << message.toStdString();
    EXPECT_EQ(Folders().size(), MaxFolders);
    CloseAnswering(QMessageBox::Yes);
    EXPECT_EQ(Settings.SingleMachine.Folders[99], "/f99");
}

TEST_F(SetUpDialog, DeleteFolderAsksFirst) {
    Settings.SingleMachine.Folders[0] = "/a";
    Settings.SingleMachine.Folders[1] = "/b";
    Show();
    // No answer is queued, so a question asked here would be noted as unexpected and fail the test
    // in TearDown.
    Control<QPushButton>("BitBtn2")->click(); // nothing selected: no question
    EXPECT_EQ(Folders().size(), 2);

    auto* list = Control<QListWidget>("FolderSelectListBox");
    list->setCurrentRow(0);
    QString question;
    // Answering No first shows that the question decides: the list keeps both folders, and the
    // same click followed by Yes removes the selected one.
    Expect(Press(QMessageBox::No, &question));
    Control<QPushButton>("BitBtn2")->click();
    EXPECT_EQ(question, "Are you sure to delete selected item?");
    EXPECT_EQ(Folders().size(), 2);
    Expect(Press(QMessageBox::Yes));
    Control<QPushButton>("BitBtn2")->click();
    EXPECT_EQ(Folders(), QStringList({"/b"}));
    CloseAnswering(QMessageBox::Yes);
    // Deleting the first folder moves the second one up, so slot 1 is empty after the save.
    EXPECT_EQ(Settings.SingleMachine.Folders[0], "/b");
    EXPECT_EQ(Settings.SingleMachine.Folders[1], "");
}

// --- Closing ------------------------------------------------------------------------------------

TEST_F(SetUpDialog, CancelStaysOpenAndNoStoresNothing) {
    Show();
    Type("CustomerNameEdit", "New Customer");
    Type("CustomerContactPhoneEdit", "+49 1");
    // Cancel has to stop the closing itself, not just the save; the dialog is still there to be
    // closed a second time and asks again.
    CloseAnswering(QMessageBox::Cancel);
    EXPECT_TRUE(form->isVisible());
    CloseAnswering(QMessageBox::No);
    EXPECT_FALSE(form->isVisible());
    EXPECT_EQ(Settings.CustomerName, "Unknown Customer");
    // No file of this name exists after No, and one does after Yes further down, so its presence
    // tells whether a save took place.
    EXPECT_FALSE(dir.Exists("emailClient.eIni"));

    Show();
    EXPECT_EQ(Text("CustomerNameEdit"), "Unknown Customer") << "every showing starts from Settings";
    Type("CustomerNameEdit", "New Customer");
    Type("CustomerContactPhoneEdit", "+49 1");
    Type("CustomerContactEmailEdit", "me@example.org");
    Type("CustomerContactNameEdit", "Me");
    Type("CustomerLocationEdit", "Here");
    // The controls count recipients from 1 and the arrays from 0, so box 2 belongs to
    // RecipientActive[1].
    Control<QCheckBox>("Receipant2CheckBox")->click();
    CloseAnswering(QMessageBox::Yes);
    EXPECT_EQ(Settings.CustomerName, "New Customer");
    EXPECT_EQ(Settings.ContactPhone, "+49 1");
    EXPECT_EQ(Settings.ContactEmail, "me@example.org");
    EXPECT_EQ(Settings.ContactName, "Me");
    EXPECT_EQ(Settings.Location, "Here");
    EXPECT_TRUE(Settings.RecipientActive[1]);
    EXPECT_TRUE(dir.Exists("emailClient.eIni"));
}

TEST_F(SetUpDialog, SessionEndClosesWithoutAskingOrStoring) {
    Show();
    Type("CustomerNameEdit", "Not stored");
    // No answer is queued here: a save question would be noted as unexpected and fail the test.
    form->QueryEndSession();
    EXPECT_FALSE(form->isVisible());
    EXPECT_EQ(Settings.CustomerName, "Unknown Customer");
    EXPECT_FALSE(dir.Exists("emailClient.eIni"));

    // A session end that was called off: the next showing asks again.
    Show();
    // What kept the question away must not outlast that one closing, so this showing has to ask as
    // usual.
    CloseAnswering(QMessageBox::No);
    EXPECT_FALSE(form->isVisible());
}

TEST_F(SetUpDialog, AFailedSaveIsShownAndTheProgramGoesOn) {
    // The folder "gone" does not exist, so the save cannot create its file there.
    Settings.SettingsFilePath = dir.Path("gone/emailClient.ini");
    Show();
    Type("CustomerNameEdit", "Kept in memory");
    QString error;
    // One close opens two boxes, the save question and then the error. CloseAnswering puts its own
    // answer at the end of the queue, so an error answer queued ahead of it would be used for the
    // question; both are therefore queued by hand.
    Expect(Press(QMessageBox::Yes));
    Expect(Press(QMessageBox::Ok, &error));
    form->close();
    EXPECT_FALSE(form->isVisible());
    EXPECT_TRUE(error.contains("gone/emailClient.eIni")) << error.toStdString();
    EXPECT_EQ(Settings.CustomerName, "Kept in memory") << "saved with the next save";
}

// --- File filters
// ---------------------------------------------------------------------------------

TEST_F(SetUpDialog, FilterBoxesFollowTheFilters) {
    // The first field of a filter has three states: 1 is available and selected, 0 is available
    // but not selected, and -1 is not available, which shows as a disabled box.
    Settings.FileFilters[0] = {1, "Text files", "*.txt"};
    Settings.FileFilters[1] = {0, "Logs & traces", "*.trc"};
    Settings.FileFilters[4] = {-1, "NOT ASSIGNED", ""};
    Show();
    auto* box0 = Control<QCheckBox>("CheckBoxFilter0");
    auto* box1 = Control<QCheckBox>("CheckBoxFilter1");
    auto* box4 = Control<QCheckBox>("CheckBoxFilter4");
    EXPECT_EQ(box0->text(), "Text files | *.txt");
    // In the text of a check box a single "&" marks the shortcut letter and disappears, so it must
    // be doubled to be seen.
    EXPECT_EQ(box1->text(), "Logs && traces | *.trc") << "shown with its \"&\"";
    EXPECT_EQ(box4->text(), "NOT ASSIGNED | ");
    EXPECT_TRUE(box0->isChecked());
    EXPECT_FALSE(box1->isChecked());
    EXPECT_FALSE(box4->isEnabled());

    box0->click();
    box1->click();
    // setChecked() works on a disabled box where click() would do nothing. The save must go by the
    // filter's -1 and not by the check mark.
    box4->setChecked(true); // whatever its state, an unavailable filter stays unavailable
    CloseAnswering(QMessageBox::Yes);
    EXPECT_EQ(Settings.FileFilters[0].Active, 0);
    EXPECT_EQ(Settings.FileFilters[1].Active, 1);
    EXPECT_EQ(Settings.FileFilters[4].Active, -1);
}

TEST_F(SetUpDialog, FilterDialogOkCancelAndCloseBox) {
    const std::array<TFileFilter, MaxFileFilters> before{{{1, "Text files", "*.txt"},
                                                          {0, "Log files", "*.log"},
                                                          {-1, "INI files", "*.ini"},
                                                          {1, "HTML files", "*.html"},
                                                          {-1, "NOT ASSIGNED", ""},
                                                          {0, "Dumps", "*.dmp"}}};
    // What the user does in the dialog, then how it is left.
    auto edit = [](QWidget* w) {
        EXPECT_EQ(w->windowTitle(), "Filter Types Set Up");
        // The boxes of this dialog tell whether a filter is available, not whether it is selected:
        // filter 0 with state 1 is checked, filter 2 with -1 is not.
        EXPECT_TRUE(Child<QCheckBox>(w, "FilterUsedCB0")->isChecked());
        EXPECT_FALSE(Child<QCheckBox>(w, "FilterUsedCB2")->isChecked());
        EXPECT_EQ(Child<QLineEdit>(w, "FilterWCEdit5")->text(), "*.dmp");
        Child<QCheckBox>(w, "FilterUsedCB0")->click(); // selected -> not available
        Child<QCheckBox>(w, "FilterUsedCB2")->click(); // not available -> available
        auto* desc = Child<QLineEdit>(w, "FilterDescEdit5");
        desc->selectAll();
        QTest::keyClicks(desc, "Crash dumps");
    };
    const struct {
        const char* how;
        std::function<void(QWidget*)> leave;
        bool stored;
    } cases[] = {
        {"OK", [](QWidget* w) { Child<QPushButton>(w, "Button1")->click(); }, true},
        {"Cancel", [](QWidget* w) { Child<QPushButton>(w, "Button2")->click(); }, false},
        {"close box", [](QWidget* w) { w->close(); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how);
        // OK writes to Settings at once, so each case has to start from the same filters again.
        Settings.FileFilters = before;
        Show();
        // This check mark is not saved yet. When the filter dialog closes, the boxes are loaded
        // from Settings again, where filter 1 is 0, so the mark is gone however the dialog was
        // left.
        Control<QCheckBox>("CheckBoxFilter1")->click(); // replaced when the dialog closes
        // Capturing by reference works because the click below does not return until the answer
        // has run, while edit and c are still in scope.
        Expect([&](QWidget* w) {
            edit(w);
            c.leave(w);
        });
        Control<QPushButton>("Button1")->click();
        EXPECT_FALSE(Control<QCheckBox>("CheckBoxFilter1")->isChecked());

        const auto& f = Settings.FileFilters;
        if (c.stored) {
            // Filter 0 goes from 1 to -1 and filter 2 from -1 to 0: a filter made available starts
            // unselected. Filter 3 was not touched and must keep its 1 instead of falling back to
            // 0.
            EXPECT_EQ(f[0].Active, -1);
            EXPECT_EQ(f[1].Active, 0);
            EXPECT_EQ(f[2].Active, 0);
            EXPECT_EQ(f[3].Active, 1) << "a selected filter stays selected";
            EXPECT_EQ(f[4].Active, -1);
            EXPECT_EQ(f[5].Name, "Crash dumps");
            EXPECT_FALSE(Control<QCheckBox>("CheckBoxFilter0")->isEnabled());
            EXPECT_TRUE(Control<QCheckBox>("CheckBoxFilter2")->isEnabled());
            EXPECT_FALSE(Control<QCheckBox>("CheckBoxFilter2")->isChecked());
            EXPECT_EQ(Control<QCheckBox>("CheckBoxFilter5")->text(), "Crash dumps | *.dmp");
        } else {
            for (int n = 0; n < MaxFileFilters; ++n) {
                EXPECT_EQ(f[n].Active, before[n].Active) << n;
                EXPECT_EQ(f[n].Name, before[n].Name) << n;
            }
            EXPECT_TRUE(Control<QCheckBox>("CheckBoxFilter0")->isChecked());
        }
        // "No" in the set-up dialog: what OK stored stays in Settings.
        CloseAnswering(QMessageBox::No);
        // No drops the edits of the set-up dialog itself, but it does not undo what the filter
        // dialog stored by its OK.
        EXPECT_EQ(Settings.FileFilters[5].Name, c.stored ? "Crash dumps" : "Dumps");
    }
}

// --- Sending method and relay server -----------------------------------------------------------

TEST_F(SetUpDialog, RelayDialogSetAndCloseBox) {
    Show();
    // The first showing changed the method, so this click opens the dialog.
    Expect([](QWidget* w) {
        EXPECT_EQ(w->windowTitle(), "SMTP RELAY SERVER SET UP");
        w->close();
    });
    ClickRadio("SendingMethodRadioGroup", 2);
    EXPECT_EQ(Settings.RelayServerName, RelayServerPlaceholder);

    // Clicking a radio button that is already checked changes nothing, so the method goes back to
    // 0 before 2 is chosen again.
    ClickRadio("SendingMethodRadioGroup", 0);
    QString shownServer, shownAlias;
    Expect([&](QWidget* w) {
        // The shown texts are copied before any typing, to prove that closing the dialog the first
        // time left both placeholders in place.
        shownServer = Child<QLineEdit>(w, "SMTPRS_ServerNameEdit")->text();
        shownAlias = Child<QLineEdit>(w, "SMTPRS_AliasNameEdit")->text();
        auto* server = Child<QLineEdit>(w, "SMTPRS_ServerNameEdit");
        server->selectAll();
        QTest::keyClicks(server, "relay.customer.example");
        auto* alias = Child<QLineEdit>(w, "SMTPRS_AliasNameEdit");
        alias->selectAll();
        QTest::keyClicks(alias, "ctp@customer.example");
        Child<QPushButton>(w, "Button1")->click();
    });
    ClickRadio("SendingMethodRadioGroup", 2);
    EXPECT_EQ(shownServer, RelayServerPlaceholder);
    EXPECT_EQ(shownAlias, RelayAliasSenderPlaceholder);
    EXPECT_EQ(Settings.RelayServerName, "relay.customer.example");
    EXPECT_EQ(Settings.RelayAliasSender, "ctp@customer.example");

    // Changing both texts and leaving by the close box keeps them.
    ClickRadio("SendingMethodRadioGroup", 1);
    Expect([](QWidget* w) {
        QTest::keyClicks(Child<QLineEdit>(w, "SMTPRS_ServerNameEdit"), "x");
        QTest::keyClicks(Child<QLineEdit>(w, "SMTPRS_AliasNameEdit"), "y");
        w->close();
    });
    ClickRadio("SendingMethodRadioGroup", 2);
    EXPECT_EQ(Settings.RelayServerName, "relay.customer.example");

    // "No" in the set-up dialog keeps what SET stored, and the method is not stored.
    CloseAnswering(QMessageBox::No);
    EXPECT_EQ(Settings.RelayAliasSender, "ctp@customer.example");
    // Method 2 was still chosen at closing, yet No leaves the stored method as it was. The relay
    // texts differ, since the relay dialog had stored them itself.
    EXPECT_EQ(Settings.SendingMethod, MachineAccount);
}

TEST_F(SetUpDialog, RelayDialogWaitsForTheFirstClickAfterAnUnchangedShowing) {
    // Showing with method 2 opens nothing.
    Settings.SendingMethod = SMTPRelayServer;
    Show();
    // Checked here as well as in TearDown, so that a failure points at the showing and not at one
    // of the later clicks.
    EXPECT_TRUE(unexpected.empty());
    CloseAnswering(QMessageBox::No);

    // Shown again with the method it already shows: the first click event is
    // swallowed, later ones open the dialog.
    Settings.SendingMethod = MachineAccount;
    // The dialog still shows method 2 from the showing before, so loading method 0 is a change and
    // uses up the click event that is swallowed.
    Show(); // changes 2 -> 0
    ClickRadio("SendingMethodRadioGroup", 0);
    CloseAnswering(QMessageBox::No);
    Show(); // 0 -> 0: no click event
    // Nothing changed in this showing, so this click is the first event and is the one swallowed.
    // With no answer queued, a relay dialog opened here would be recorded in unexpected.
    ClickRadio("SendingMethodRadioGroup", 2);
    EXPECT_TRUE(unexpected.empty()) << "the first click event does not open the dialog";
    // Back to 0, because choosing 2 while it is checked would give no event at all.
    ClickRadio("SendingMethodRadioGroup", 0);
    Expect([](QWidget* w) {
        EXPECT_EQ(w->windowTitle(), "SMTP RELAY SERVER SET UP");
        w->close();
    });
    ClickRadio("SendingMethodRadioGroup", 2);
    CloseAnswering(QMessageBox::No);
}

TEST_F(SetUpDialog, PopupMenuItemOnlyForTheRelayMethod) {
    Show();
    auto* group = Control<QWidget>("SendingMethodRadioGroup");
    auto* menu = Control<QMenu>("PopupMenu1");
    auto* item = form->findChild<QAction*>("SetUpSMTPRelayServer1");
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->text(), "Set Up SMTP Relay Server");
    for (int method : {0, 1, 2}) {
        if (method == 2)
            Expect([](QWidget* w) { w->close(); }); // the click that selects 2 opens the dialog
        ClickRadio("SendingMethodRadioGroup", method);
        QContextMenuEvent rightClick(QContextMenuEvent::Mouse, QPoint(20, 30),
                                     group->mapToGlobal(QPoint(20, 30)));
        // sendEvent() delivers the right click before it returns, and the menu is still visible
        // afterwards, so the handler shows it without waiting for a choice.
        QApplication::sendEvent(group, &rightClick);
        EXPECT_TRUE(menu->isVisible());
        EXPECT_EQ(item->isEnabled(), method == 2) << method;
        // Hidden again so that the next pass does not find the menu left open by this one.
        menu->hide();
    }
    Expect([](QWidget* w) {
        EXPECT_EQ(w->windowTitle(), "SMTP RELAY SERVER SET UP");
        w->close();
    });
    // Method 2 came last in the loop, so the item is enabled when it is triggered.
    item->trigger();
}

// --- Recipients and the password prompt -------------------------------------------------------

TEST_F(SetUpDialog, PasswordPrompt) {
    const std::string unlockHash = MakePasswordHash("open sesame", "salt-one", 1000);
    const std::string partnerHash = MakePasswordHash("Partner-7", "salt-two", 1000);
    const struct {
        // Each row gives the entry and what it must do to the address. The unlock password keeps
        // the address and opens it for editing; the partner password puts in a fixed address that
        // stays read-only; everything else, including Cancel, puts in the placeholder. The wrong
        // password differs in a single capital letter.
        const char* what;
        bool passwordsSet;
        std::optional<std::string> entry;
        const char* text;
        bool readOnly;
    } cases[] = {
        {"unlock password", true, "open sesame", "old@customer.example", false},
        {"partner password", true, "Partner-7", PartnerStatusServerAddress, true},
        {"wrong password", true, "open Sesame", PlaceholderAddress, true},
        {"cancelled", true, std::nullopt, PlaceholderAddress, true},
        {"empty entry", true, "", PlaceholderAddress, true},
        {"no password set, empty entry", false, "", PlaceholderAddress, true},
        {"no password set, some entry", false, "open sesame", PlaceholderAddress, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // An empty hash stands for no password set and must match no entry, not even an empty one;
        // otherwise pressing OK on an empty prompt would unlock the address.
        Settings.RecipientUnlockHash = c.passwordsSet ? unlockHash : "";
        Settings.PartnerAddressHash = c.passwordsSet ? partnerHash : "";
        // Recipient 2 alone is active. Its edit is enabled but read-only, so that it takes the
        // click that opens the prompt, while an inactive one is disabled.
        Settings.RecipientActive = {false, true, false};
        Settings.RecipientEmail = {"a@customer.example", "old@customer.example",
                                   "c@customer.example"};
        Show();
        auto* edit = Control<QLineEdit>("Recipient2AddressEdit");
        EXPECT_TRUE(edit->isReadOnly());
        EXPECT_TRUE(edit->isEnabled());
        EXPECT_FALSE(Control<QLineEdit>("Recipient1AddressEdit")->isEnabled());
        bool masked = false;
        Expect(Password(c.entry, &masked));
        // The click returns once the prompt has been answered, so the checks below see the final
        // state of the edit.
        QTest::mouseClick(edit, Qt::LeftButton);
        EXPECT_TRUE(masked) << "the entry shows as \"*\"";
        EXPECT_EQ(edit->text(), c.text);
        EXPECT_EQ(edit->isReadOnly(), c.readOnly);
        // No leaves Settings alone, and the next showing has to lock the edit again, which the
        // read-only check at the top of each pass relies on.
        CloseAnswering(QMessageBox::No);
    }
}

TEST_F(SetUpDialog, AnUnlockedAddressIsEditedLockedAgainAndStored) {
    Settings.RecipientUnlockHash = MakePasswordHash("open sesame", "salt", 1000);
    Settings.RecipientActive = {true, false, false};
    Settings.RecipientEmail[0] = "old@customer.example";
    Show();
    auto* edit = Control<QLineEdit>("Recipient1AddressEdit");
    // Nothing is queued, so a prompt opened by the disabled edit would count as unexpected.
    QTest::mouseClick(Control<QLineEdit>("Recipient3AddressEdit"),
                      Qt::LeftButton); // disabled: no prompt

    Expect(Password("open sesame"));
    QTest::mouseClick(edit, Qt::LeftButton);
    // Going on with a locked edit would make the typing below meaningless, so the test stops here
    // if the password did not unlock it.
    ASSERT_FALSE(edit->isReadOnly());
    edit->selectAll();
    QTest::keyClicks(edit, "new@customer.example");
    // Every click prompts again; cancelling locks the field and replaces the address.
    Expect(Password(std::nullopt));
    QTest::mouseClick(edit, Qt::LeftButton);
    EXPECT_EQ(edit->text(), PlaceholderAddress);
    EXPECT_TRUE(edit->isReadOnly());

    // The cancelled prompt has thrown away the typed address, so it is unlocked and typed once
    // more.
    Expect(Password("open sesame"));
    QTest::mouseClick(edit, Qt::LeftButton);
    edit->selectAll();
    QTest::keyClicks(edit, "new@customer.example");
    // Switching the recipient off and on disables and enables the edit, but must not lose the new
    // address, which is what Yes stores afterwards.
    Control<QCheckBox>("Receipant1CheckBox")->click();
    EXPECT_FALSE(edit->isEnabled());
    Control<QCheckBox>("Receipant1CheckBox")->click();
    CloseAnswering(QMessageBox::Yes);
    EXPECT_TRUE(edit->isReadOnly()) << "locked again on closing";
    EXPECT_EQ(Settings.RecipientEmail[0], "new@customer.example");
    EXPECT_TRUE(Settings.RecipientActive[0]);

    // The form lives on between showings, so the same pointer is used to check that a new showing
    // starts locked as well.
    Show();
    EXPECT_TRUE(edit->isReadOnly());
    CloseAnswering(QMessageBox::No);
}

// --- Detect buttons -----------------------------------------------------------------------------

TEST_F(SetUpDialog, DetectSerialReadsTheExposerFile) {
    fs::create_directories(dir.Path("first"));
    fs::create_directories(dir.Path("last"));
    // Of the three folders "missing" is not created, so the dialog has to pass over it and start
    // in "last", not in "first".
    form->ExposerFileStartFolders = {QString::fromStdString(dir.Path("first")),
                                     QString::fromStdString(dir.Path("last")),
                                     QString::fromStdString(dir.Path("missing"))};
    const std::string plain =
        dir.Write("plain.ini", "[CONSTANTS]\r\niMachineSerialNo=4711\r\nsExposerName=Tessic 8\r\n");
    // The key is set by a call of its own and is not passed to ScrambleTextFile, so this has to
    // come first.
    ScramblerSetKey(ExposerFileKey);
    ASSERT_TRUE(ScrambleTextFile(plain, dir.Path("last/machine.exp")));
    Show();

    QString title, start;
    Expect(Choose(dir.Path("last/machine.exp"), &title, &start));
    Control<QPushButton>("BitBtn3")->click();
    EXPECT_EQ(title, "Select Exposer Param File");
    EXPECT_EQ(start, QDir(QString::fromStdString(dir.Path("last"))).absolutePath())
        << "the last existing folder";
    EXPECT_EQ(Text("LineSerialEdit"), "4711");
    EXPECT_EQ(Text("LineCTPTypeEdit"), "Tessic 8");

    // A folder where the temporary copy cannot be made: both edits tell why.
    fs::create_directories(dir.Path("blocked/tempParamsFile.tmp"));
    // The folder created above already has the name of the temporary file, so no file can be
    // written under that name, whatever rights the user has.
    fs::copy_file(dir.Path("last/machine.exp"), dir.Path("blocked/other.exp"));
    Expect(Choose(dir.Path("blocked/other.exp")));
    Control<QPushButton>("BitBtn3")->click();
    EXPECT_TRUE(Text("LineSerialEdit").startsWith("Error! "))
        << Text("LineSerialEdit").toStdString();
    EXPECT_TRUE(Text("LineCTPTypeEdit").startsWith("Error! "));
    CloseAnswering(QMessageBox::No);
}

TEST_F(SetUpDialog, DetectTeamViewerID) {
    Show();
    // The source is set after the showing, which works because the button reads it when it is
    // clicked.
    form->TeamViewerSource = dir.Write("global.conf", "[int32] ClientID = 123456789\n");
    Control<QPushButton>("DetectTWIDBitBtn")->click();
    EXPECT_EQ(Text("LineTeamviewerIDEdit"), "123456789");

    // A source that does not exist is a normal answer and goes into the edit as text, without a
    // message box; a file that holds no usable number is an error and does open one.
    form->TeamViewerSource = dir.Path("not installed.conf");
    Control<QPushButton>("DetectTWIDBitBtn")->click();
    EXPECT_EQ(Text("LineTeamviewerIDEdit"), "TEAMVIEWER NOT INSTALLED");

    // A record without a usable ID: an error box, and the edit keeps its text.
    form->TeamViewerSource = dir.Write("broken.conf", "[int32] ClientID = banana\n");
    QString error;
    Expect(Press(QMessageBox::Ok, &error));
    Control<QPushButton>("DetectTWIDBitBtn")->click();
    EXPECT_TRUE(error.contains("ClientID")) << error.toStdString();
    EXPECT_EQ(Text("LineTeamviewerIDEdit"), "TEAMVIEWER NOT INSTALLED");
    CloseAnswering(QMessageBox::No);
}

// --- Hidden test commands -----------------------------------------------------------------------

TEST_F(SetUpDialog, HiddenContainerCommandsEncodeAndDecode) {
    // Only an archive is encoded, and a container must decode to one: the
    // bytes end in an empty archive's end record.
    std::string data;
    // Keeping the low 8 bits of i * 7 runs through all 256 byte values before it repeats, zero
    // bytes included, so a conversion that stops at or alters a certain value would show.
    for (int i = 0; i < 1000; ++i)
        data += static_cast<char>(i * 7);
    // (its central directory, empty, starts where the record does: at 1000)
    data += std::string("PK\x05\x06", 4) + std::string(12, '\0') +
            std::string("\xE8\x03\0\0", 4) + std::string(2, '\0');
    // The end record is 4 + 12 + 4 + 2 = 22 bytes, which makes 1022 in all. Its offset E8 03 00
    // 00, low byte first, is 0x03E8 = 1000. The literals are given with their lengths because they
    // hold zero bytes, at which a plain conversion to std::string would stop.
    const std::string original = dir.Write("work/archive.zip", data);
    Show();
    auto* encode = Control<QPushButton>("Button2");
    auto* decode = Control<QPushButton>("Button3");
    // The buttons stay hidden, but click() still works on them, because it asks whether a button
    // is enabled and not whether it is visible.
    EXPECT_FALSE(encode->isVisible());
    EXPECT_FALSE(decode->isVisible());

    QString title;
    Expect(Choose(original, &title));
    encode->click();
    EXPECT_EQ(title, "Select file to encode");
    // Decoding needs this file, so the test stops if it is absent. The output goes next to the
    // chosen file under a fixed name.
    ASSERT_TRUE(dir.Exists("work/encodedTest.zip"));
    EXPECT_NE(dir.Read("work/encodedTest.zip"), data);
    Expect(Choose(dir.Path("work/encodedTest.zip"), &title));
    decode->click();
    EXPECT_EQ(title, "Select file to decode");
    // The decoded file has to equal the input byte for byte; the check before it makes sure that
    // encoding did more than copy.
    EXPECT_EQ(dir.Read("work/DEcodedTest.zip"), data);

    // A target that cannot be written.
    dir.Write("blocked/archive.zip", data);
    // A folder under the name of the output file makes the write fail.
    fs::create_directories(dir.Path("blocked/encodedTest.zip"));
    QString message;
    Expect(Choose(dir.Path("blocked/archive.zip")));
    Expect(Press(QMessageBox::Ok, &message));
    encode->click();
    EXPECT_EQ(message, "Fehler");
    CloseAnswering(QMessageBox::No);
}

// --- Layout and registration --------------------------------------------------------------------

TEST_F(SetUpDialog, CaptionsAndSizes) {
    Show();
    EXPECT_EQ(form->windowTitle(), "Set Up");
    EXPECT_EQ(form->size(), QSize(700, 433));
    EXPECT_EQ(filterForm->windowTitle(), "Filter Types Set Up");
    EXPECT_EQ(relayForm->windowTitle(), "SMTP RELAY SERVER SET UP");
    EXPECT_EQ(relayForm->size(), QSize(406, 108));
    // The title is read as a property by name, so the check does not depend on which class the
    // group box has.
    EXPECT_EQ(Control<QWidget>("GroupBox4")->property("title").toString(),
              "File Filters (No Filter selected = ALL FILES | *.*)");
    auto* status = Control<QCheckBox>("CheckBox1");
    EXPECT_EQ(status->text(), "VELTRIX Machine Status Server");
    // Checked and disabled together: the user sees this entry but cannot switch it off.
    EXPECT_TRUE(status->isChecked());
    EXPECT_FALSE(status->isEnabled());
    CloseAnswering(QMessageBox::No);
}

// A plain TEST without the fixture, whose own three forms would also enter themselves in these
// global pointers. The inner block ends the forms' lives, so the checks after it see that each
// destructor has set its pointer back to null.
TEST(SetUpForms, DialogsEnterThemselvesForOthersToFind) {
    {
        TEmailSetUpForm setUp;
        TFileFilterSetUpForm filters;
        TSMTPRelayServerSetUpForm relay;
        EXPECT_EQ(EmailSetUpForm, &setUp);
        EXPECT_EQ(FileFilterSetUpForm, &filters);
        EXPECT_EQ(SMTPRelayServerSetUpForm, &relay);
    }
    EXPECT_EQ(EmailSetUpForm, nullptr);
    EXPECT_EQ(FileFilterSetUpForm, nullptr);
    EXPECT_EQ(SMTPRelayServerSetUpForm, nullptr);
}

} // namespace

int main(int argc, char** argv) {
    // The platform is chosen when QApplication is constructed, so the variable has to be set
    // before that. A value already set by the caller is kept, for example to watch the dialogs on
    // a real screen.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    // Widgets and timers need the application object, and the fixtures that hold them are created
    // inside RUN_ALL_TESTS(), so it is built first and outlives them.
    QApplication app(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
