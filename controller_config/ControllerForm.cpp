/*
 * Builds the controller configuration window in Qt and routes every user command through one
 * guard. buildControls creates the tool bar, the collapsible command panel, a two-tab grid over a
 * log pane and a status bar, and connects each control to a handler wrapped in Command. FormCreate
 * wires the TKvControllerBoot engine's log, progress and idle callbacks to OnBootLog,
 * OnBootProgress and ProcessMessages, so engine output lands in the log, the grid and the status
 * bar while the event loop keeps running. The tab index selects one of two column layouts recorded
 * in GridCols, which GridName, FillGrid and OnBootLog share. busy_ marks a running engine
 * operation: closeEvent defers a close until Command sees that operation end, and FormClose stops
 * and joins workers before releasing the engine.
 */
#include "ControllerForm.h"

#include "FormText.h"
#include "MessDlgs.h"

#include <QApplication>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QScreen>
#include <QVBoxLayout>

#include <exception>

namespace {

// Marks a window-thread engine operation as running for its lifetime.
class TBusy {
public:
    // Sets the flag on entry and clears it on exit, including an exit by exception, so a throwing
    // handler cannot leave busy_ stuck true. It clears unconditionally, so it must not be nested
    // on one flag; Command's busy_ check keeps that from happening.
    explicit TBusy(bool& flag) : flag_(flag) { flag_ = true; }
    ~TBusy() { flag_ = false; }
    // Copying is deleted so that exactly one guard clears the flag.
    TBusy(const TBusy&) = delete;
    TBusy& operator=(const TBusy&) = delete;

private:
    // A reference, not a copy: the referenced bool (busy_ in Command) must outlive the guard.
    bool& flag_;
};

}  // namespace

// ---------------------------------------------------------------------------
// Construction and layout

TControllerForm::TControllerForm(QWidget* parent) : QWidget(parent) {
    // buildControls must run first: FormCreate ends in SetupTab, which reads the tab index and
    // reconfigures the grid, menu and groups built there.
    buildControls();
    FormCreate();
}

// If closeEvent already ran FormClose, closed_ turns this second call into a no-op.
TControllerForm::~TControllerForm() { FormClose(); }

void TControllerForm::buildControls() {
    setObjectName(QStringLiteral("ControllerForm"));
    setWindowTitle(QStringLiteral("KorvestaControllerConfig ver. 5.0"));
    // Tahoma where it is installed; elsewhere a condensed sans of about its width.
    QFont f;
    f.setFamilies({QStringLiteral("Tahoma"), QStringLiteral("DejaVu Sans Condensed"),
                   QStringLiteral("Liberation Sans Narrow"), QStringLiteral("DejaVu Sans")});
    f.setPixelSize(11);
    setFont(f);
    resize(1093, 627);

    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(0, 0, 0, 0);
    root->setSpacing(0);

    // Tool bar: a spacer, then the four commands that work on either tab.
    MainToolBar = new QToolBar(this);
    MainToolBar->setObjectName(QStringLiteral("MainToolBar"));
    MainToolBar->setFixedHeight(29);
    MainToolBar->setMovable(false);
    auto* spacer = new QWidget(MainToolBar);
    // A fixed spacer of 243 pixels moves the four commands away from the tool bar's left edge.
    spacer->setFixedWidth(243);
    MainToolBar->addWidget(spacer);
    // Each tool button is parented to the tool bar and appended in call order, so the order of the
    // calls below is the order on screen.
    auto toolButton = [this](const char* name, const QString& caption) {
        auto* b = new QToolButton(MainToolBar);
        b->setObjectName(QString::fromLatin1(name));
        b->setText(caption);
        b->setToolButtonStyle(Qt::ToolButtonTextOnly);
        b->setAutoRaise(true);
        MainToolBar->addWidget(b);
        return b;
    };
    CheckAllButton = toolButton("CheckAllButton", QStringLiteral("Отметить все"));
    UncheckAllButton = toolButton("UncheckAllButton", QStringLiteral("Снять выделение у всех"));
    MainToolBar->addSeparator();
    StopAllButton = toolButton("StopAllButton", QStringLiteral("Остановить все процессы"));
    StopAllButton->setStyleSheet(QStringLiteral("QToolButton { color: #b00000; font-weight: bold; }"));
    MainToolBar->addSeparator();
    SaveReportButton = toolButton("SaveReportButton", QStringLiteral("Сохранить отчет"));
    root->addWidget(MainToolBar);

    auto* body = new QHBoxLayout();
    body->setContentsMargins(0, 0, 0, 0);
    body->setSpacing(0);
    // Stretch 1 gives the body all spare height, while the tool bar (29 pixels) and the status bar
    // keep fixed heights.
    root->addLayout(body, 1);

    // Command panel.
    CommandGroupBar = new TGroupBar(this);
    CommandGroupBar->setObjectName(QStringLiteral("CommandGroupBar"));
    CommandGroupBar->setFixedWidth(253);
    body->addWidget(CommandGroupBar);

    // Every panel button is at least 25 pixels high. The lambda does not lay the button out; the
    // caller adds it to the group's Body.
    auto button = [](QWidget* parent, const char* name, const QString& caption) {
        auto* b = new QPushButton(caption, parent);
        b->setObjectName(QString::fromLatin1(name));
        b->setMinimumHeight(25);
        // Long captions may not fit the command panel with every font: the
        // button keeps the panel's width and shows its caption as a tip too.
        b->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
        b->setToolTip(caption);
        return b;
    };
    // Read-only edits that show the chosen firmware file and its date. The accessible name stands
    // in for a label, since none is created for them.
    auto readOnlyEdit = [](QWidget* parent, const char* name, const QString& accessible) {
        auto* e = new QLineEdit(parent);
        e->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
        e->setObjectName(QString::fromLatin1(name));
        e->setReadOnly(true);
        e->setAccessibleName(accessible);
        return e;
    };

    SearchGroup = CommandGroupBar->AddGroup(QStringLiteral("Поиск контроллеров"));
    SearchGroup->setObjectName(QStringLiteral("SearchGroup"));
    SearchByIpButton = button(SearchGroup, "SearchByIpButton", QStringLiteral("Поиск по IP"));
    BroadcastSearchButton = button(SearchGroup, "BroadcastSearchButton", QStringLiteral("Поиск широковещательный"));
    ServerImportButton = button(SearchGroup, "ServerImportButton", QStringLiteral("Получить данные с сервера КВ"));
    SearchGroup->Body()->addWidget(SearchByIpButton);
    SearchGroup->Body()->addWidget(BroadcastSearchButton);
    SearchGroup->Body()->addWidget(ServerImportButton);
    auto* server = new QGridLayout();
    server->setHorizontalSpacing(6);
    server->setVerticalSpacing(3);
    ServerEdit = new QLineEdit(QStringLiteral("127.0.0.1"), SearchGroup);
    ServerEdit->setObjectName(QStringLiteral("ServerEdit"));
    ServerLoginEdit = new QLineEdit(QStringLiteral("admin"), SearchGroup);
    ServerLoginEdit->setObjectName(QStringLiteral("ServerLoginEdit"));
    ServerPasswordEdit = new TAdvEdit(SearchGroup);
    ServerPasswordEdit->setObjectName(QStringLiteral("ServerPasswordEdit"));
    const QString labels[3] = {QStringLiteral("Сервер"), QStringLiteral("Имя"), QStringLiteral("Пароль")};
    QWidget* edits[3] = {ServerEdit, ServerLoginEdit, ServerPasswordEdit};
    // Each of the three rows pairs a label in column 0 with its edit in column 1. The label text
    // also becomes the edit's accessible name, and setBuddy links the two for focus.
    for (int i = 0; i < 3; ++i) {
        edits[i]->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
        auto* l = new QLabel(labels[i], SearchGroup);
        l->setBuddy(edits[i]);
        edits[i]->setAccessibleName(labels[i]);
        server->addWidget(l, i, 0);
        server->addWidget(edits[i], i, 1);
    }
    // Only the edit column stretches, so the labels keep their natural width.
    server->setColumnStretch(1, 1);
    SearchGroup->Body()->addLayout(server);

    NetSettingsGroup = CommandGroupBar->AddGroup(QStringLiteral("Изменение сетевых настроек"));
    NetSettingsGroup->setObjectName(QStringLiteral("NetSettingsGroup"));
    ApplySettingsButton = button(NetSettingsGroup, "ApplySettingsButton", QStringLiteral("Применить настройки"));
    NetSettingsGroup->Body()->addWidget(ApplySettingsButton);

    CntrFirmwareGroup = CommandGroupBar->AddGroup(QStringLiteral("Обновление прош. контролеров"));
    CntrFirmwareGroup->setObjectName(QStringLiteral("CntrFirmwareGroup"));
    LoadCntrFirmwareButton = button(CntrFirmwareGroup, "LoadCntrFirmwareButton", QStringLiteral("Загрузить прошивку для контроллеров"));
    CntrFirmwareFileEdit = readOnlyEdit(CntrFirmwareGroup, "CntrFirmwareFileEdit", QStringLiteral("Файл прошивки контроллеров"));
    CntrFirmwareDateEdit = readOnlyEdit(CntrFirmwareGroup, "CntrFirmwareDateEdit", QStringLiteral("Дата файла прошивки контроллеров"));
    FlashCheckedButton = button(CntrFirmwareGroup, "FlashCheckedButton", QStringLiteral("Прошить выбранные контроллеры"));
    PollCheckedButton = button(CntrFirmwareGroup, "PollCheckedButton", QStringLiteral("Получить данные по выбранным контр."));
    // The casts give the initializer list a single element type; without them, the five different
    // pointer types could not deduce one std::initializer_list.
    for (QWidget* w : {static_cast<QWidget*>(LoadCntrFirmwareButton), static_cast<QWidget*>(CntrFirmwareFileEdit),
                       static_cast<QWidget*>(CntrFirmwareDateEdit), static_cast<QWidget*>(FlashCheckedButton),
                       static_cast<QWidget*>(PollCheckedButton)})
        CntrFirmwareGroup->Body()->addWidget(w);

    RdrFirmwareGroup = CommandGroupBar->AddGroup(QStringLiteral("Обновление прош. считывателей"));
    RdrFirmwareGroup->setObjectName(QStringLiteral("RdrFirmwareGroup"));
    LoadRdrFirmwareButton = button(RdrFirmwareGroup, "LoadRdrFirmwareButton", QStringLiteral("Загрузить прошивку для считывателей"));
    RdrFirmwareFileEdit = readOnlyEdit(RdrFirmwareGroup, "RdrFirmwareFileEdit", QStringLiteral("Файл прошивки считывателей"));
    RdrFirmwareDateEdit = readOnlyEdit(RdrFirmwareGroup, "RdrFirmwareDateEdit", QStringLiteral("Дата файла прошивки считывателей"));
    auto checkBox = [](QWidget* parent, const char* name, const QString& caption, bool on) {
        auto* c = new QCheckBox(caption, parent);
        c->setObjectName(QString::fromLatin1(name));
        c->setChecked(on);
        return c;
    };
    // Reader channels 0 and 1 start ticked; channel 2 starts unticked.
    RdrChannel0CheckBox = checkBox(RdrFirmwareGroup, "RdrChannel0CheckBox", QStringLiteral("Вход"), true);
    RdrChannel1CheckBox = checkBox(RdrFirmwareGroup, "RdrChannel1CheckBox", QStringLiteral("Выход"), true);
    RdrChannel2CheckBox = checkBox(RdrFirmwareGroup, "RdrChannel2CheckBox", QStringLiteral("КП"), false);
    FlashCheckedReadersButton = button(RdrFirmwareGroup, "FlashCheckedReadersButton", QStringLiteral("Прошить выбранные считыватели"));
    RdrFirmwareGroup->Body()->addWidget(LoadRdrFirmwareButton);
    RdrFirmwareGroup->Body()->addWidget(RdrFirmwareFileEdit);
    RdrFirmwareGroup->Body()->addWidget(RdrFirmwareDateEdit);
    auto* channels = new QHBoxLayout();
    channels->addWidget(RdrChannel0CheckBox);
    channels->addWidget(RdrChannel1CheckBox);
    channels->addWidget(RdrChannel2CheckBox);
    channels->addStretch(1);
    RdrFirmwareGroup->Body()->addLayout(channels);
    RdrFirmwareGroup->Body()->addWidget(FlashCheckedReadersButton);

    OptionsGroup = CommandGroupBar->AddGroup(QStringLiteral("Параметры"));
    OptionsGroup->setObjectName(QStringLiteral("OptionsGroup"));
    SystemLogCheckBox = checkBox(OptionsGroup, "SystemLogCheckBox", QStringLiteral("Системное логирование"), false);
    MaxThreadsSpinEdit = new TSpinEdit(1, 100, 30, OptionsGroup);
    MaxThreadsSpinEdit->setObjectName(QStringLiteral("MaxThreadsSpinEdit"));
    MaxThreadsSpinEdit->setAccessibleName(QStringLiteral("Максимальное количество потоков"));
    AltServerFetchCheckBox = checkBox(OptionsGroup, "AltServerFetchCheckBox",
                           QStringLiteral("Альтернативное получение\nданных с сервера КВ"), false);
    LinkQualitySpinEdit = new TSpinEdit(0, 5, 3, OptionsGroup);
    LinkQualitySpinEdit->setObjectName(QStringLiteral("LinkQualitySpinEdit"));
    LinkQualitySpinEdit->setAccessibleName(QStringLiteral("Качество связи"));
    OptionsGroup->Body()->addWidget(SystemLogCheckBox);
    auto* params = new QGridLayout();
    auto* threadsLabel = new QLabel(QStringLiteral("Максимальное\nколичество потоков"), OptionsGroup);
    threadsLabel->setBuddy(MaxThreadsSpinEdit);
    params->addWidget(threadsLabel, 0, 0);
    params->addWidget(MaxThreadsSpinEdit, 0, 1);
    params->setColumnStretch(1, 1);
    OptionsGroup->Body()->addLayout(params);
    OptionsGroup->Body()->addWidget(AltServerFetchCheckBox);
    auto* quality = new QGridLayout();
    auto* qualityLabel = new QLabel(QStringLiteral("Качество связи"), OptionsGroup);
    qualityLabel->setBuddy(LinkQualitySpinEdit);
    quality->addWidget(qualityLabel, 0, 0);
    quality->addWidget(LinkQualitySpinEdit, 0, 1);
    quality->setColumnStretch(1, 1);
    OptionsGroup->Body()->addLayout(quality);
    // Both groups start collapsed. SetupTab, run from FormCreate, then sets the open and enabled
    // state of every group for the current tab.
    RdrFirmwareGroup->SetOpened(false);
    OptionsGroup->SetOpened(false);

    // Tabs with the grid above, log pane below.
    GridLogSplitter = new QSplitter(Qt::Vertical, this);
    GridLogSplitter->setObjectName(QStringLiteral("GridLogSplitter"));
    GridLogSplitter->setChildrenCollapsible(false);
    body->addWidget(GridLogSplitter, 1);

    // Tab 0 is network settings and tab 1 is firmware; every TabIndex() == 1 test in this file
    // means the firmware tab.
    ModeTabControl = new TTabControl(GridLogSplitter);
    ModeTabControl->setObjectName(QStringLiteral("ModeTabControl"));
    ModeTabControl->Tabs()->setObjectName(QStringLiteral("ModeTabControlTabs"));
    ModeTabControl->AddTab(QStringLiteral("Изменение сетевых настроек"));
    ModeTabControl->AddTab(QStringLiteral("Обновление прошивок"));
    // One grid serves both tabs: GridName rebuilds its columns and clears its rows on every tab
    // change.
    ControllerGrid = new TAdvStringGrid(ModeTabControl);
    ControllerGrid->setObjectName(QStringLiteral("ControllerGrid"));
    ControllerGrid->setAccessibleName(QStringLiteral("Контроллеры"));
    ModeTabControl->Client()->addWidget(ControllerGrid);

    LogMemo = new TMemo(GridLogSplitter);
    LogMemo->setObjectName(QStringLiteral("LogMemo"));
    LogMemo->setAccessibleName(QStringLiteral("Журнал"));
    GridLogSplitter->addWidget(ModeTabControl);
    GridLogSplitter->addWidget(LogMemo);
    // The stretch factors give spare height to the tabs, so the log keeps its size when the window
    // grows.
    GridLogSplitter->setStretchFactor(0, 1);
    GridLogSplitter->setStretchFactor(1, 0);
    // The initial split of 579 pixels gives 437 to the tabs and 142 to the log.
    GridLogSplitter->setSizes({437, 579 - 437});

    // Status bar.
    MainStatusBar = new TStatusBar(this, 19);
    MainStatusBar->setObjectName(QStringLiteral("MainStatusBar"));
    ProgressStatus = new TProgressStatus(MainStatusBar);
    ProgressStatus->setObjectName(QStringLiteral("ProgressStatus"));
    OperationStatusPane = new TStatusPane(MainStatusBar);
    OperationStatusPane->setObjectName(QStringLiteral("OperationStatusPane"));
    OperationStatusPane->SetFontColor(Qt::blue);
    ClockStatus = new TClockStatus(MainStatusBar);
    ClockStatus->setObjectName(QStringLiteral("ClockStatus"));
    // The progress and operation panes have fixed widths of 253 and 241 pixels; the stretch added
    // before the clock pins the clock to the right end.
    MainStatusBar->AddPane(ProgressStatus, 253);
    MainStatusBar->AddPane(OperationStatusPane, 241);
    MainStatusBar->AddStretch();
    MainStatusBar->AddPane(ClockStatus, 70);
    root->addWidget(MainStatusBar);

    // Context menu of the grid (firmware tab only).
    GridMenu = new QMenu(this);
    GridMenu->setObjectName(QStringLiteral("GridMenu"));
    auto item = [this](const char* name, const QString& caption) {
        QAction* a = GridMenu->addAction(caption);
        a->setObjectName(QString::fromLatin1(name));
        return a;
    };
    FlashCurrentMenuItem = item("FlashCurrentMenuItem", QStringLiteral("Обновить прошивку текущего контр."));
    FlashCurrentReadersMenuItem = item("FlashCurrentReadersMenuItem", QStringLiteral("Обновить прошивку считывателей"));
    GridMenu->addSeparator();
    PollControllersMenuItem = item("PollControllersMenuItem", QStringLiteral("Запросить данные контроллеров"));
    PollReadersMenuItem = item("PollReadersMenuItem", QStringLiteral("Запросить данные считывателей"));
    GridMenu->addSeparator();
    RebootChannel1MenuItem = item("RebootChannel1MenuItem", QStringLiteral("Перезагрузить канал птания 1"));
    RebootChannel2MenuItem = item("RebootChannel2MenuItem", QStringLiteral("Перезагрузить канал птания 2"));
    RebootChannel3MenuItem = item("RebootChannel3MenuItem", QStringLiteral("Перезагрузить канал птания 3"));
    RebootChannel4MenuItem = item("RebootChannel4MenuItem", QStringLiteral("Перезагрузить канал птания 4"));
    GridMenu->addSeparator();
    RebootControllersMenuItem = item("RebootControllersMenuItem", QStringLiteral("Перезагрузить контроллеры"));
    // A right click or the menu key on the grid opens the menu (firmware tab).
    connect(ControllerGrid, &QWidget::customContextMenuRequested, this, [this](const QPoint& p) {
        // The policy check repeats SetupTab's rule that the menu exists only on the firmware tab.
        // The point is mapped through the grid's viewport to screen coordinates for popup.
        if (ControllerGrid->contextMenuPolicy() == Qt::CustomContextMenu)
            GridMenu->popup(ControllerGrid->viewport()->mapToGlobal(p));
    });

    FirmwareOpenDialog.Filter = QStringLiteral("*.bin|*.bin");
    FirmwareOpenDialog.ObjectName = QStringLiteral("FirmwareOpenDialog");

    // Events.
    connect(CheckAllButton, &QToolButton::clicked, this, [this] { Command([this] { CheckAllButtonClick(); }, false); });
    // All four tool bar commands pass false for usesEngine, unlike the panel buttons and menu
    // items below.
    connect(UncheckAllButton, &QToolButton::clicked, this, [this] { Command([this] { UncheckAllButtonClick(); }, false); });
    connect(StopAllButton, &QToolButton::clicked, this, [this] { Command([this] { StopAllButtonClick(); }, false); });
    connect(SaveReportButton, &QToolButton::clicked, this, [this] { Command([this] { SaveReportButtonClick(); }, false); });
    // Panel buttons and menu items leave Command's second argument at the default given in its
    // declaration.
    connect(ServerImportButton, &QPushButton::clicked, this, [this] { Command([this] { ServerImportButtonClick(); }); });
    connect(FlashCheckedButton, &QPushButton::clicked, this, [this] { Command([this] { FlashCheckedButtonClick(); }); });
    connect(SearchByIpButton, &QPushButton::clicked, this, [this] { Command([this] { SearchByIpButtonClick(); }); });
    connect(BroadcastSearchButton, &QPushButton::clicked, this, [this] { Command([this] { BroadcastSearchButtonClick(); }); });
    connect(LoadCntrFirmwareButton, &QPushButton::clicked, this, [this] { Command([this] { LoadCntrFirmwareButtonClick(); }); });
    connect(PollCheckedButton, &QPushButton::clicked, this, [this] { Command([this] { PollCheckedButtonClick(); }); });
    connect(LoadRdrFirmwareButton, &QPushButton::clicked, this, [this] { Command([this] { LoadRdrFirmwareButtonClick(); }); });
    connect(FlashCheckedReadersButton, &QPushButton::clicked, this, [this] { Command([this] { FlashCheckedReadersButtonClick(); }); });
    connect(ApplySettingsButton, &QPushButton::clicked, this, [this] { Command([this] { ApplySettingsButtonClick(); }); });
    connect(FlashCurrentMenuItem, &QAction::triggered, this, [this] { Command([this] { FlashCurrentMenuItemClick(); }); });
    connect(PollControllersMenuItem, &QAction::triggered, this, [this] { Command([this] { PollControllersMenuItemClick(); }); });
    connect(FlashCurrentReadersMenuItem, &QAction::triggered, this, [this] { Command([this] { FlashCurrentReadersMenuItemClick(); }); });
    connect(PollReadersMenuItem, &QAction::triggered, this, [this] { Command([this] { PollReadersMenuItemClick(); }); });
    // Reboot receives 255 here, while the four channel items pass their channel numbers 1 to 4;
    // the second argument is the message text.
    connect(RebootControllersMenuItem, &QAction::triggered, this, [this] {
        Command([this] { Reboot(255, QStringLiteral("Перезагрузка контроллеров выполнена")); });
    });
    const std::pair<QAction*, int> channelsItems[] = {{RebootChannel1MenuItem, 1}, {RebootChannel2MenuItem, 2}, {RebootChannel3MenuItem, 3}, {RebootChannel4MenuItem, 4}};
    // Each pair is copied into a and ch. ch is re-captured by value with ch = ch because C++17
    // lambdas cannot capture structured bindings.
    for (auto [a, ch] : channelsItems) {
        connect(a, &QAction::triggered, this, [this, ch = ch] {
            Command([this, ch] {
                Reboot(static_cast<uint8_t>(ch),
                       QStringLiteral("Перезагрузка каналов %1 выполнена").arg(ch));
            });
        });
    }
    // The boxes act on their state, however it changed: mouse, keyboard,
    // accessibility.
    connect(SystemLogCheckBox, &QCheckBox::toggled, this, [this] { Command([this] { SystemLogCheckBoxClick(); }, false); });
    connect(AltServerFetchCheckBox, &QCheckBox::toggled, this, [this] { Command([this] { SystemLogCheckBoxClick(); }, false); });
    connect(ModeTabControl, &TTabControl::Change, this, [this] { Command([this] { ModeTabControlChange(); }, false); });
    connect(LogMemo, &TMemo::DblClick, this, [this] { LogMemoDblClick(); });

    // Editor type, edit text and key presses call their handlers directly, outside Command. Only
    // the finished edit goes through Command, without the engine, so any exception it throws
    // becomes an error box.
    ControllerGrid->OnGetEditorType = [this](int c, int r) { return ControllerGridGetEditorType(c, r); };
    ControllerGrid->OnGetEditText = [this](int c, int r, QString& v) { ControllerGridGetEditText(c, r, v); };
    ControllerGrid->OnKeyPress = [this](QChar& k) { ControllerGridKeyPress(k); };
    ControllerGrid->OnEditCellDone = [this](int c, int r) {
        Command([this, c, r] { ControllerGridEditCellDone(c, r); }, false);
    };

    // Centres the window on the primary screen's available area; with no primary screen, the
    // window stays where Qt placed it.
    if (QScreen* scr = QGuiApplication::primaryScreen()) {
        const QRect a = scr->availableGeometry();
        move(a.center() - QPoint(width() / 2, height() / 2));
    }
}

// ---------------------------------------------------------------------------
// Form events

void TControllerForm::FormCreate() {
    // The engine is created and its callbacks are wired before SetupTab runs, so any log or
    // progress it reports reaches the form.
    Boot = std::make_unique<TKvControllerBoot>();
    Boot->logPrc([this](const std::string& s) { OnBootLog(s); });
    Boot->SetPrgProc([this](int cnt, const std::string& t, int total) { OnBootProgress(cnt, t, total); });
    // Long waits for the network keep the window handling its messages, so
    // that stop and close are seen at once.
    Boot->IdleProc([this] { ProcessMessages(); });
    sync_ = std::make_unique<TSynchronizer>();
    dict.clear();
    // SetupTab builds the header row and panel state for whichever tab is current.
    SetupTab();
}

void TControllerForm::FormClose() {
    // closed_ makes this method run only once, and from here on it also silences OnBootLog,
    // OnBootProgress and Command.
    if (closed_) return;
    closed_ = true;
    // No worker may call into a window that is going away: stop them all,
    // cut their hand-over to the window and wait until each has ended.
    StopAndJoinWorkers();
    // The engine, Ms_Cntr and Ms_Rdr are released only after every worker has been joined.
    Boot.reset();
    dict.clear();
    Ms_Cntr.reset();
    Ms_Rdr.reset();
}

void TControllerForm::closeEvent(QCloseEvent* e) {
    if (busy_) {
        // An engine operation runs below this event: stop it, cut its waits
        // short and close once it has returned; the workers stop now.
        StopAll = true;
        // Command reads closePending_ after the running operation returns. Ignoring the event
        // keeps the window and this object alive until then.
        closePending_ = true;
        if (Boot) Boot->Abort();
        StopWorkers();
        e->ignore();
        return;
    }
    FormClose();
    e->accept();
}

void TControllerForm::resizeEvent(QResizeEvent* e) {
    // The base class runs first, so the grid has its new geometry before it is repainted.
    QWidget::resizeEvent(e);
    FormConstrainedResize();
}

void TControllerForm::FormConstrainedResize() {
    if (ControllerGrid) ControllerGrid->Repaint();
}

void TControllerForm::ModeTabControlChange() { SetupTab(); }

void TControllerForm::LogMemoDblClick() { LogMemo->Clear(); }

void TControllerForm::SetupTab() {
    // Any running work is stopped before the grid is cleared and rebuilt for the other layout.
    StopAll = true;
    StopWorkers();
    ++tabEpoch_;
    GridName();
    LogMemo->Clear();
    const bool fwTab = ModeTabControl->TabIndex() == 1;
    // The grid's menu and its commands exist on the firmware tab only.
    for (QAction* a : GridMenu->actions()) a->setEnabled(fwTab);
    // On the network tab, only search and network settings are usable and the server import fields
    // are disabled; the firmware tab reverses that. There, RdrFirmwareGroup and OptionsGroup are
    // enabled but left collapsed or open as the user last set them.
    if (!fwTab) {
        ControllerGrid->setContextMenuPolicy(Qt::NoContextMenu);
        ServerImportButton->setEnabled(false);
        ServerEdit->setEnabled(false);
        ServerLoginEdit->setEnabled(false);
        ServerPasswordEdit->setEnabled(false);
        SearchGroup->SetOpened(true);
        SearchGroup->setEnabled(true);
        CntrFirmwareGroup->SetOpened(false);
        CntrFirmwareGroup->setEnabled(false);
        RdrFirmwareGroup->SetOpened(false);
        RdrFirmwareGroup->setEnabled(false);
        OptionsGroup->SetOpened(false);
        OptionsGroup->setEnabled(false);
        NetSettingsGroup->SetOpened(true);
        NetSettingsGroup->setEnabled(true);
    } else {
        ControllerGrid->setContextMenuPolicy(Qt::CustomContextMenu);
        ServerImportButton->setEnabled(true);
        ServerEdit->setEnabled(true);
        ServerLoginEdit->setEnabled(true);
        ServerPasswordEdit->setEnabled(true);
        SearchGroup->setEnabled(true);
        SearchGroup->SetOpened(true);
        CntrFirmwareGroup->setEnabled(true);
        CntrFirmwareGroup->SetOpened(true);
        RdrFirmwareGroup->setEnabled(true);
        OptionsGroup->setEnabled(true);
        NetSettingsGroup->SetOpened(false);
        NetSettingsGroup->setEnabled(false);
    }
}

// ---------------------------------------------------------------------------
// Grid

void TControllerForm::GridName() {
    TAdvStringGrid* g = ControllerGrid;
    // Clears everything and keeps one row, the header.
    g->ClearAll();
    g->SetRowCount(1);
    if (ModeTabControl->TabIndex() == 1) {
        // Firmware layout with 12 columns: the checkbox comes first and reader channels RBus1 to
        // RBus3 come last. Mask, GW and Adapter are not assigned here and keep their values from
        // the network layout.
        GridCols.checkbox = 0;
        GridCols.IsConv = 1;
        GridCols.IpConv = 2;
        GridCols.BusAdrContr = 3;
        GridCols.NameContr = 4;
        GridCols.Hv = 5;
        GridCols.Sn = 6;
        GridCols.AcsType = 7;
        GridCols.FwVers = 8;
        GridCols.RBus1 = 9;
        GridCols.RBus2 = 10;
        GridCols.RBus3 = 11;
        g->SetColCount(12);
        g->SetCells(GridCols.checkbox, 0, QString());
        g->SetCells(GridCols.IsConv, 0, QStringLiteral("Lan"));
        g->SetCells(GridCols.IpConv, 0, QStringLiteral("IP контр."));
        g->SetCells(GridCols.BusAdrContr, 0, QStringLiteral("Адр. контр."));
        g->SetCells(GridCols.NameContr, 0, QStringLiteral("Имя контр."));
        g->SetCells(GridCols.Hv, 0, QStringLiteral("Версия"));
        g->SetCells(GridCols.Sn, 0, QStringLiteral("Серийный номер"));
        g->SetCells(GridCols.AcsType, 0, QStringLiteral("Тип ТД"));
        g->SetCells(GridCols.FwVers, 0, QStringLiteral("Прошивка"));
        g->SetCells(GridCols.RBus1, 0, QStringLiteral("Канал RBus1"));
        g->SetCells(GridCols.RBus2, 0, QStringLiteral("Канал RBus2"));
        g->SetCells(GridCols.RBus3, 0, QStringLiteral("Канал RBus3"));
    } else {
        // Network layout with 7 columns. checkbox, IsConv, BusAdrContr, NameContr, AcsType and
        // RBus1 to RBus3 are not assigned here and keep their earlier values.
        GridCols.IpConv = 0;
        GridCols.Mask = 1;
        GridCols.GW = 2;
        GridCols.Hv = 3;
        GridCols.Sn = 4;
        GridCols.FwVers = 5;
        GridCols.Adapter = 6;
        g->SetColCount(7);
        g->SetCells(GridCols.IpConv, 0, QStringLiteral("IP контр."));
        g->SetCells(GridCols.Mask, 0, QStringLiteral("Маска"));
        g->SetCells(GridCols.GW, 0, QStringLiteral("Шлюз"));
        g->SetCells(GridCols.Hv, 0, QStringLiteral("Версия"));
        g->SetCells(GridCols.Sn, 0, QStringLiteral("Серийный номер"));
        g->SetCells(GridCols.FwVers, 0, QStringLiteral("Прошивка контроллера"));
        g->SetCells(GridCols.Adapter, 0, QStringLiteral("Интерфейс"));
    }
    g->AutoSizeColumns(5);
}

void TControllerForm::FillGrid(const TControllerDict& Data) {
    TAdvStringGrid* g = ControllerGrid;
    // Header row 0 is kept and data rows start at n = 1. For example, three controllers give a row
    // count of 4, with rows 1 to 3 filled in the dictionary's iteration order.
    g->ClearRows(1, g->RowCount() - 1);
    g->SetRowCount(static_cast<int>(Data.size()) + 1);
    int n = 1;
    const bool fwTab = ModeTabControl->TabIndex() == 1;
    for (const auto& [key, d] : Data) {
        if (!fwTab) {
            g->SetCells(GridCols.IpConv, n, U(d.Ip));
            g->SetCells(GridCols.Mask, n, U(d.MASK));
            g->SetCells(GridCols.GW, n, U(d.GW));
            g->SetCells(GridCols.Hv, n, ControllerModelName(U(d.Hw)));
            g->SetCells(GridCols.FwVers, n, U(d.Fw));
            g->SetCells(GridCols.Sn, n, U(d.Sid));
            // The further addresses of a 46-byte answer are shown nowhere but
            // kept with the row: a settings packet gives them back.
            g->SetCellData(GridCols.Sn, n, QStringList{U(d.IP1), U(d.IP2), U(d.IP3), U(d.IP4)});
            g->SetCells(GridCols.Adapter, n, U(d.Adapter));
        } else {
            // A '+' marks a controller whose IsConv flag is set; otherwise the cell is empty.
            g->SetCells(GridCols.IsConv, n, d.IsConv ? QStringLiteral("+") : QString());
            g->SetCells(GridCols.NameContr, n, U(d.ContrName));
            g->SetCells(GridCols.BusAdrContr, n, U(d.BusAdr));
            g->SetCells(GridCols.IpConv, n, U(d.Ip));
            g->SetCells(GridCols.FwVers, n, U(d.Fw));
            g->SetCells(GridCols.Hv, n, ControllerModelName(U(d.Hw)));
            g->SetCells(GridCols.AcsType, n, U(d.TypeAp));
            g->SetCells(GridCols.Sn, n, U(d.Sid));
            // Every firmware row starts with its box unticked; OnBootLog unticks it again when
            // that row reports Завершено.
            g->AddCheckBox(GridCols.checkbox, n, false);
        }
        ++n;
    }
    g->AutoSizeColumns(0);
}

QString TControllerForm::ControllerModelName(const QString& Code) {
    // Maps the hardware code text to a model name. Codes 10 to 13 are the STM variants of codes
    // 0/1, 2/5, 4 and 6, so '5' gives KCU-412-LP and '12' gives KCU-415-LP (STM). Any other code,
    // including an empty one, gives an empty name.
    if (Code == QLatin1String("0") || Code == QLatin1String("1")) return QStringLiteral("KCU-411-LP");
    if (Code == QLatin1String("2") || Code == QLatin1String("5")) return QStringLiteral("KCU-412-LP");
    if (Code == QLatin1String("3")) return QStringLiteral("PNB");
    if (Code == QLatin1String("4")) return QStringLiteral("KCU-415-LP");
    if (Code == QLatin1String("6")) return QStringLiteral("KCU-611-LP");
    if (Code == QLatin1String("10")) return QStringLiteral("KCU-411-LP (STM)");
    if (Code == QLatin1String("11")) return QStringLiteral("KCU-412-LP (STM)");
    if (Code == QLatin1String("12")) return QStringLiteral("KCU-415-LP (STM)");
    if (Code == QLatin1String("13")) return QStringLiteral("KCU-611-LP (STM)");
    return QString();
}

void TControllerForm::ProcessMessages() {
    // Only an engine operation running on the window thread blocks the event
    // loop; lines that workers hand over arrive through the loop itself.
    if (busy_ && inWorkerLog_ == 0) QCoreApplication::processEvents(QEventLoop::AllEvents);
}

void TControllerForm::OnBootLog(const std::string& log) {
    // Empty lines are dropped.
    if (closed_ || log.empty()) return;
    const QString text = U(log);
    // Plain text goes to the log. A line starting with '&' is instead a record for the grid, in
    // the form '&ip&bus address&status'.
    if (!text.startsWith(QChar('&'))) {
        LogMemo->Add(text);
        ProcessMessages();
        return;
    }
    QStringList parts;
    // Fields are split on '&', empty ones are skipped and leading spaces are trimmed. So '&ip& 7&
    // Завершено' gives ip, 7 and Завершено, while '&a&&b' gives only a and b.
    for (const QString& p : text.mid(1).split(QChar('&'), Qt::SkipEmptyParts)) {
        int i = 0;
        while (i < p.size() && p.at(i) == QChar(' ')) ++i;
        parts << p.mid(i);
    }
    TAdvStringGrid* g = ControllerGrid;
    // A record needs at least the IP and the bus address; a missing status becomes empty and is
    // written as such. Only the first row whose IpConv and BusAdrContr cells both match is
    // updated.
    if (parts.size() >= 2) {
        const QString status = parts.size() > 2 ? parts.at(2) : QString();
        for (int r = 1; r < g->RowCount(); ++r) {
            if (g->Cells(GridCols.IpConv, r) != parts.at(0) ||
                g->Cells(GridCols.BusAdrContr, r) != parts.at(1))
                continue;
            // A status beginning with '_' is for a reader channel: its second character, '0', '1'
            // or '2', picks RBus1, RBus2 or RBus3, and the rest is the text. So '_1ok' writes 'ok'
            // under RBus2, while any other character, or a bare '_', writes nothing.
            if (status.startsWith(QChar('_'))) {
                if (status.size() >= 2) {
                    const QChar ch = status.at(1);
                    const int col = ch == QChar('0')   ? GridCols.RBus1
                                    : ch == QChar('1') ? GridCols.RBus2
                                    : ch == QChar('2') ? GridCols.RBus3
                                                       : -1;
                    if (col >= 0) {
                        g->SetCells(col, r, status.mid(2));
                        WidenForStatus(col, status.mid(2));
                        return;
                    }
                }
                break;
            }
            // Any other status goes to the firmware column; the status Завершено also unticks the
            // row's checkbox.
            g->SetCells(GridCols.FwVers, r, status);
            WidenForStatus(GridCols.FwVers, status);
            if (status == QStringLiteral("Завершено")) g->SetCheckBoxState(GridCols.checkbox, r, false);
            break;
        }
    }
    ProcessMessages();
}

// A status column grows to show its longest status; it never shrinks here.
void TControllerForm::WidenForStatus(int col, const QString& status) {
    // 12 pixels is the padding over the text width. For example, a status 80 pixels wide needs 92
    // and widens the column only if the column is narrower than that.
    const int need = ControllerGrid->fontMetrics().horizontalAdvance(status) + 12;
    if (need > ControllerGrid->ColWidths(col)) ControllerGrid->SetColWidths(col, need);
}

void TControllerForm::OnBootProgress(int cnt, const std::string& Text, int total) {
    if (closed_) return;
    // Negative values mean 'leave as is': total < 0 keeps the total, cnt < 0 keeps the count, and
    // a text of one space keeps the caption. A total of 0 also sets the percent to 0, so
    // OnBootProgress(-1, " ", 0) empties the bar without touching the caption.
    if (total >= 0) ProgressStatus->SetTotalParts(total);
    if (total == 0) ProgressStatus->SetPercent(0);
    if (cnt >= 0) ProgressStatus->SetPartsComplete(cnt);
    if (Text != " ") OperationStatusPane->SetCaption(U(Text));
    ProcessMessages();
}

// ---------------------------------------------------------------------------
// Command guard

void TControllerForm::Command(const std::function<void()>& body, bool usesEngine) {
    // After FormClose, every command is ignored.
    if (closed_) return;
    // One engine, one operation: a click that arrives while an operation
    // pumps the event loop is ignored. The stop button and the tab control do
    // not use the engine and always get through.
    if (usesEngine && busy_) return;
    try {
        if (usesEngine) {
            // The guard is scoped to the body, so busy_ is already false when an error box below
            // is shown and when the pending close is checked.
            TBusy busy(busy_);
            body();
        } else {
            body();
        }
    } catch (const std::exception& e) {
        // The error of a later server call carries the server's text, of any
        // length: the box shows its head and its size.
        MessDlgs::ShowErrorBox(Shown(std::string(e.what())));
    } catch (...) {
        MessDlgs::ShowErrorBox(QStringLiteral("Неизвестная ошибка"));
    }
    // A close deferred by closeEvent is re-issued only once the engine operation has ended.
    // Because it is queued, close() runs from the event loop after this handler returns;
    // closeEvent then finds busy_ false and goes through FormClose.
    if (usesEngine && closePending_ && !busy_) {
        closePending_ = false;
        QMetaObject::invokeMethod(this, [this] { close(); }, Qt::QueuedConnection);
    }
}
