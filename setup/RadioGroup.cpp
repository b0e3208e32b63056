/*
 * Lays out radio buttons in a captioned grid and treats them as one control with a selected index.
 * Each button's id in the QButtonGroup is its item index, so ItemIndex, Item and SetItemIndex need
 * no table of their own.
 */
#include "setup/RadioGroup.h"

#include <QButtonGroup>
#include <QGridLayout>
#include <QRadioButton>

#include <algorithm>

TRadioGroup::TRadioGroup(const QString& name, const QString& caption, const QStringList& items,
                         int columns, QWidget* parent)
    : QGroupBox(caption, parent), Buttons(new QButtonGroup(this)) {
    setObjectName(name);
    auto* layout = new QGridLayout(this);
    layout->setContentsMargins(8, 0, 8, 0);
    layout->setVerticalSpacing(0);
    // Rounds up, then fills column by column: 5 items in 2 columns give 3 rows, and item 3 lands
    // in row 0 of column 1. columns must be at least 1.
    const int rows = (static_cast<int>(items.size()) + columns - 1) / columns;
    for (int i = 0; i < items.size(); ++i) {
        auto* button = new QRadioButton(items[i], this);
        button->setObjectName(objectName() + QStringLiteral("Item%1").arg(i));
        Buttons->addButton(button, i);
        layout->addWidget(button, i % rows, i / rows);
    }
    // Moving the selection toggles two buttons, one off and one on; reacting only to the one
    // switched on gives a single Click.
    connect(Buttons, &QButtonGroup::idToggled, this, [this](int, bool checked) {
        if (checked)
            emit Click();
    });
}

int TRadioGroup::ItemIndex() const {
    return Buttons->checkedId();
}

int TRadioGroup::Count() const {
    return static_cast<int>(Buttons->buttons().size());
}

QRadioButton* TRadioGroup::Item(int index) const {
    return qobject_cast<QRadioButton*>(Buttons->button(index));
}

void TRadioGroup::SetItemIndex(int index) {
    index = std::max(-1, std::min(index, Count() - 1));
    if (index == ItemIndex())
        return;
    if (index >= 0) {
        Buttons->button(index)->setChecked(true);
        return;
    }
    // An exclusive group does not let its last checked button go.
    Buttons->setExclusive(false);
    if (QAbstractButton* checked = Buttons->checkedButton())
        checked->setChecked(false);
    Buttons->setExclusive(true);
}
