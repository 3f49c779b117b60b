/*
 * Builds the footer widget that reports an add's progress. refresh asks the document for its
 * current import progress and hides the whole widget when there is none; otherwise it fills the
 * label from importStatusText. The constructor connects the document's importProgressChanged
 * signal to refresh and calls refresh once, so the first state is right before any signal arrives.
 * The Cancel button and the Escape key both forward to the document's cancelImports.
 */
#include "PocketImportStatus.h"

#include "Buttons.h"
#include "Labels.h"
#include "PocketDocument.h"
#include "Theme.h"

#include <QHBoxLayout>
#include <QKeySequence>

namespace larkhold {

QString importStatusText(const PocketDocument::ImportProgress& progress) {
    const QString name = QStringLiteral("“") + progress.fileName + QStringLiteral("”");
    // With fileName a.png, index 2 and count 3 this gives Checking “a.png” (2 of 3)…; with a
    // single file the counter is left out.
    return progress.count > 1 ? QStringLiteral("Checking %1 (%2 of %3)…")
                                    .arg(name, QString::number(progress.index), QString::number(progress.count))
                              : QStringLiteral("Checking %1…").arg(name);
}

PocketImportStatus::PocketImportStatus(PocketDocument& document, QWidget* parent)
    : QWidget(parent), document_(&document) {
    setObjectName(QStringLiteral("importStatus"));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(8);
    label_ = new ThemeLabel(QString(), this);
    label_->setObjectName(QStringLiteral("importProgress"));
    label_->setFont(Theme::font(11));
    label_->setTone(ThemeLabel::Tone::secondary);
    // A long file name gives way before the footer's other words do.
    label_->setElideMode(Qt::ElideMiddle);
    cancel_ = new QuietButton(QStringLiteral("Cancel"), this);
    cancel_->setObjectName(QStringLiteral("cancelImport"));
    cancel_->setShortcut(QKeySequence(Qt::Key_Escape));
    row->addWidget(label_, 1);
    row->addWidget(cancel_);
    connect(cancel_, &QPushButton::clicked, this, [this] {
        // document_ is a QPointer, so a click that arrives after the document is destroyed does
        // nothing.
        if (document_)
            document_->cancelImports();
    });
    connect(&document, &PocketDocument::importProgressChanged, this, &PocketImportStatus::refresh);
    refresh();
}

void PocketImportStatus::refresh() {
    const std::optional<PocketDocument::ImportProgress> progress =
        document_ ? document_->importProgress() : std::nullopt;
    setVisible(progress.has_value());
    if (!progress)
        return;
    label_->setText(importStatusText(*progress));
}

} // namespace larkhold
