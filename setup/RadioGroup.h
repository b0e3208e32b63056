#pragma once

#include <QGroupBox>
#include <QStringList>

class QButtonGroup;
class QRadioButton;

// A captioned group of radio buttons with one selected item, as one control:
// ItemIndex is the selected item (-1 = none), and Click is raised whenever the
// selection changes, whether the user or the program changed it. Selecting the
// item that is already selected raises nothing.
class TRadioGroup : public QGroupBox {
    Q_OBJECT
public:
    // The items are named after the group: Name + "Item" + their index.
    TRadioGroup(const QString& name, const QString& caption, const QStringList& items, int columns,
                QWidget* parent);

    int ItemIndex() const;
    // Values below -1 count as -1, values past the last item as the last item.
    void SetItemIndex(int index);
    int Count() const;
    QRadioButton* Item(int index) const;

signals:
    void Click();

private:
    QButtonGroup* Buttons;
};
