/*
 * Builds collapsible groups stacked in a scrolling column. SetOpened keeps four things in step for
 * each group: the caption button's checked state, its arrow, the body's visibility and opened_.
 * This holds whether the operator clicks the caption or code calls SetOpened. The bar keeps a
 * trailing stretch in its inner layout, so groups stay packed at the top in the order they were
 * added.
 */
#include "GroupBar.h"

#include <QToolButton>

TGroupBarGroup::TGroupBarGroup(const QString& caption, QWidget* parent) : QWidget(parent) {
    setAccessibleName(caption);
    auto* lay = new QVBoxLayout(this);
    lay->setContentsMargins(0, 0, 0, 0);
    lay->setSpacing(0);

    header_ = new QToolButton(this);
    header_->setText(caption);
    header_->setCheckable(true);
    // Starts checked because opened_ starts true, so a new group is open with its down arrow.
    header_->setChecked(true);
    header_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    header_->setArrowType(Qt::DownArrow);
    header_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    header_->setMinimumHeight(22);
    header_->setStyleSheet(QStringLiteral(
        "QToolButton { font-weight: bold; text-align: left; border: 1px solid #8fa8c8;"
        " background: qlineargradient(x1:0, y1:0, x2:0, y2:1, stop:0 #eef3fa, stop:1 #c9d8ec);"
        " padding: 2px 4px; }"
        "QToolButton:disabled { color: #8a8a8a; background: #e4e4e4; border-color: #c0c0c0; }"));
    lay->addWidget(header_);

    body_ = new QWidget(this);
    // The id selector in the sheet below matches this name only, so it frames the body itself and
    // not the controls placed in it.
    body_->setObjectName(QStringLiteral("GroupBody"));
    body_->setStyleSheet(QStringLiteral(
        "#GroupBody { background: #f7f9fc; border: 1px solid #c9d8ec; border-top: none; }"));
    bodyLayout_ = new QVBoxLayout(body_);
    bodyLayout_->setContentsMargins(5, 5, 5, 6);
    bodyLayout_->setSpacing(4);
    lay->addWidget(body_);

    connect(header_, &QToolButton::toggled, this, [this](bool on) { SetOpened(on); });
}

QString TGroupBarGroup::Caption() const { return header_->text(); }

void TGroupBarGroup::SetOpened(bool open) {
    const bool changed = open != opened_;
    opened_ = open;
    // Trace of a direct SetOpened(false) on an open group: opened_ becomes false first, then
    // setChecked fires toggled. The nested SetOpened finds nothing changed and emits nothing, so
    // OpenedChanged is emitted once, by the outer call.
    if (header_->isChecked() != open) header_->setChecked(open);
    header_->setArrowType(open ? Qt::DownArrow : Qt::RightArrow);
    body_->setVisible(open);
    if (changed) emit OpenedChanged(open);
}

TGroupBar::TGroupBar(QWidget* parent) : QScrollArea(parent) {
    setWidgetResizable(true);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setFrameShape(QFrame::StyledPanel);
    inner_ = new QWidget(this);
    layout_ = new QVBoxLayout(inner_);
    layout_->setContentsMargins(3, 4, 3, 4);
    layout_->setSpacing(6);
    layout_->addStretch(1);
    setWidget(inner_);
    // The groups always take the bar's width; their controls shrink with it.
    inner_->setMinimumWidth(0);
    inner_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
}

TGroupBarGroup* TGroupBar::AddGroup(const QString& caption) {
    auto* g = new TGroupBarGroup(caption, inner_);
    // Inserting at count()-1 keeps the stretch last: with only the stretch, count is 1 and the
    // group goes to index 0; after two groups it goes to index 2.
    layout_->insertWidget(layout_->count() - 1, g);
    groups_.append(g);
    return g;
}
