#pragma once
// Group bar: a column of collapsible groups, each a caption button over a
// body of controls. A closed group shows its caption only; a disabled group
// can neither be used nor opened.
//
//     auto* bar = new TGroupBar(this);
//     auto* g = bar->AddGroup("Поиск контроллеров");
//     g->Body()->addWidget(button);          // QVBoxLayout of the body
//     g->SetOpened(false);
#include <QScrollArea>
#include <QString>
#include <QVBoxLayout>
#include <QWidget>

class QToolButton;

class TGroupBarGroup : public QWidget {
    Q_OBJECT
public:
    explicit TGroupBarGroup(const QString& caption, QWidget* parent = nullptr);

    QString Caption() const;
    bool Opened() const { return opened_; }
    void SetOpened(bool open);
    // Layout of the group's controls.
    QVBoxLayout* Body() const { return bodyLayout_; }
    // The caption button (checked while the group is open).
    QToolButton* CaptionButton() const { return header_; }

signals:
    void OpenedChanged(bool open);

private:
    QToolButton* header_;
    QWidget* body_;
    QVBoxLayout* bodyLayout_;
    bool opened_ = true;
};

class TGroupBar : public QScrollArea {
    Q_OBJECT
public:
    explicit TGroupBar(QWidget* parent = nullptr);
    TGroupBarGroup* AddGroup(const QString& caption);
    int GroupCount() const { return groups_.size(); }
    TGroupBarGroup* Group(int i) const { return groups_.value(i); }

private:
    QWidget* inner_;
    QVBoxLayout* layout_;
    QList<TGroupBarGroup*> groups_;
};
