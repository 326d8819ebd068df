#pragma once
// Tab control: a row of tabs over one client area that every tab shares (the
// form changes what the client area shows when the tab changes).
//
//     auto* tabs = new TTabControl(this);
//     tabs->AddTab("Изменение сетевых настроек");
//     tabs->Client()->addWidget(grid);
//     connect(tabs, &TTabControl::Change, this, &TControllerForm::ModeTabControlChange);
#include <QString>
#include <QVBoxLayout>
#include <QWidget>

class QTabBar;

class TTabControl : public QWidget {
    Q_OBJECT
public:
    explicit TTabControl(QWidget* parent = nullptr, int tabHeight = 30);
    int AddTab(const QString& caption);
    int TabIndex() const;
    void SetTabIndex(int index);
    int TabCount() const;
    QString TabCaption(int index) const;
    QVBoxLayout* Client() const { return client_; }
    QTabBar* Tabs() const { return bar_; }

signals:
    // The operator or SetTabIndex chose another tab.
    void Change();

private:
    QTabBar* bar_;
    QVBoxLayout* client_;
};
