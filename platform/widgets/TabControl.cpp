/*
 * Builds one tab bar over a single framed client layout that every tab shares. Tabs own no pages;
 * Change forwards the bar's currentChanged so the form can swap what the client area shows.
 */
#include "TabControl.h"

#include <QFrame>
#include <QTabBar>

TTabControl::TTabControl(QWidget* parent, int tabHeight) : QWidget(parent) {
    auto* lay = new QVBoxLayout(this);
    lay->setContentsMargins(0, 0, 0, 0);
    lay->setSpacing(0);
    bar_ = new QTabBar(this);
    bar_->setExpanding(false);
    bar_->setDrawBase(false);
    // Tabs are tabHeight minus 6 px high, so the default of 30 gives 24 px tabs.
    bar_->setStyleSheet(QStringLiteral(
        "QTabBar::tab { height: %1px; padding: 0 12px; }"
        "QTabBar::tab:selected { color: blue; font-weight: bold; }").arg(tabHeight - 6));
    lay->addWidget(bar_);
    auto* frame = new QFrame(this);
    frame->setFrameShape(QFrame::StyledPanel);
    client_ = new QVBoxLayout(frame);
    client_->setContentsMargins(2, 2, 2, 2);
    lay->addWidget(frame, 1);
    connect(bar_, &QTabBar::currentChanged, this, [this](int) { emit Change(); });
}

int TTabControl::AddTab(const QString& caption) {
    // Adding the first tab makes it current and emits currentChanged; blocking the bar's signals
    // keeps AddTab from firing Change.
    const QSignalBlocker block(bar_);
    return bar_->addTab(caption);
}

int TTabControl::TabIndex() const { return bar_->currentIndex(); }

void TTabControl::SetTabIndex(int index) { bar_->setCurrentIndex(index); }

int TTabControl::TabCount() const { return bar_->count(); }

QString TTabControl::TabCaption(int index) const { return bar_->tabText(index); }
