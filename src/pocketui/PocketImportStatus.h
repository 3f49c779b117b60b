#pragma once

#include "PocketDocument.h"

#include <QPointer>
#include <QString>
#include <QWidget>

class QPushButton;

namespace larkhold {

class ThemeLabel;

// What the footer says while an add reads `progress`'s file.
QString importStatusText(const PocketDocument::ImportProgress& progress);

// The footer's word while an add reads its files: which file it checks, and a Cancel (also Escape)
// that ends the add at once, adding nothing. Hidden otherwise.
class PocketImportStatus : public QWidget {
    Q_OBJECT

public:
    explicit PocketImportStatus(PocketDocument& document, QWidget* parent = nullptr);

    ThemeLabel* label() const { return label_; }
    QPushButton* cancelButton() const { return cancel_; }

private:
    void refresh();

    QPointer<PocketDocument> document_;
    ThemeLabel* label_;
    QPushButton* cancel_;
};

} // namespace larkhold
