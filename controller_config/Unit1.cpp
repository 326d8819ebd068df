/*
 * A Qt main window for a controller configuration tool. buildControls lays out a tool bar, a
 * command panel, a two-tab grid above a log pane and a status bar, and routes control events
 * through Command. FormCreate then creates the engine (Boot), whose log and progress callbacks
 * reach OnBootLog and OnBootProgress and write into the log, the grid and the status bar. SetupTab
 * switches between the network-settings tab (index 0) and the firmware tab (index 1); GridName
 * sets up the matching columns and FillGrid fills rows in that layout. The flags busy_, closed_
 * and closePending_ tie Command, closeEvent and FormClose together, so the window is not torn down
 * under a running engine operation.
 */
#include "Unit1.h"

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
    // Sets the caller's flag on construction and clears it on destruction, so the flag drops back
    // to false on a normal return and also when the guarded body throws.
    explicit TBusy(bool& flag) : flag_(flag) { flag_ = true; }
    ~TBusy() { flag_ = false; }
    // Copying is deleted so that only one object clears the flag.
    TBusy(const TBusy&) = delete;
    TBusy& operator=(const TBusy&) = delete;

private:
    // Refers to the caller's flag, which must outlive this object; in Command it is the member
    // busy_ and the guard is a local.
    bool& flag_;
};

}  // namespace

// ---------------------------------------------------------------------------
// Construction and layout

TForm1::TForm1(QWidget* parent) : QWidget(parent) {
    // buildControls must run first: FormCreate calls SetupTab, which reads the tab control, the
    // grid, the menu and the command groups that buildControls creates.
    buildControls();
    FormCreate();
}

// FormClose is guarded by closed_, so calling it here does nothing when closeEvent has already run
// it.
TForm1::~TForm1() { FormClose(); }

void TForm1::buildControls() {
    setObjectName(QStringLiteral("Form1"));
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
    RzToolbar1 = new QToolBar(this);
    RzToolbar1->setObjectName(QStringLiteral("RzToolbar1"));
    RzToolbar1->setFixedHeight(29);
    RzToolbar1->setMovable(false);
    auto* spacer = new QWidget(RzToolbar1);
    spacer->setFixedWidth(243);
    RzToolbar1->addWidget(spacer);
    // Creates a text-only auto-raise button, appends it to the tool bar in call order and returns
    // it for the caller to keep.
    auto toolButton = [this](const char* name, const QString& caption) {
        auto* b = new QToolButton(RzToolbar1);
        b->setObjectName(QString::fromLatin1(name));
        b->setText(caption);
        b->setToolButtonStyle(Qt::ToolButtonTextOnly);
        b->setAutoRaise(true);
        RzToolbar1->addWidget(b);
        return b;
    };
    BtnProperties = toolButton("BtnProperties", QStringLiteral("Отметить все"));
    BtnChangeOptions = toolButton("BtnChangeOptions", QStringLiteral("Снять выделение у всех"));
    RzToolbar1->addSeparator();
    RzToolButton1 = toolButton("RzToolButton1", QStringLiteral("Остановить все процессы"));
    RzToolButton1->setStyleSheet(QStringLiteral("QToolButton { color: #b00000; font-weight: bold; }"));
    RzToolbar1->addSeparator();
    RzToolButton3 = toolButton("RzToolButton3", QStringLiteral("Сохранить отчет"));
    root->addWidget(RzToolbar1);

    auto* body = new QHBoxLayout();
    body->setContentsMargins(0, 0, 0, 0);
    body->setSpacing(0);
    // Stretch 1 gives the body all the height the tool bar and status bar leave.
    root->addLayout(body, 1);

    // Command panel.
    RzGroupBar1 = new TGroupBar(this);
    RzGroupBar1->setObjectName(QStringLiteral("RzGroupBar1"));
    // The progress pane in the status bar is given the same width of 253.
    RzGroupBar1->setFixedWidth(253);
    body->addWidget(RzGroupBar1);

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
    // Read-only edits show values and have no label, so the accessible name is their only
    // description; Ignored width keeps a long file name from widening the panel.
    auto readOnlyEdit = [](QWidget* parent, const char* name, const QString& accessible) {
        auto* e = new QLineEdit(parent);
        e->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
        e->setObjectName(QString::fromLatin1(name));
        e->setReadOnly(true);
        e->setAccessibleName(accessible);
        return e;
    };

    RzGroup1 = RzGroupBar1->AddGroup(QStringLiteral("Поиск контроллеров"));
    RzGroup1->setObjectName(QStringLiteral("RzGroup1"));
    RzBitBtn3 = button(RzGroup1, "RzBitBtn3", QStringLiteral("Поиск по IP"));
    RzBitBtn4 = button(RzGroup1, "RzBitBtn4", QStringLiteral("Поиск широковещательный"));
    RzBitBtn1 = button(RzGroup1, "RzBitBtn1", QStringLiteral("Получить данные с сервера КВ"));
    RzGroup1->Body()->addWidget(RzBitBtn3);
    RzGroup1->Body()->addWidget(RzBitBtn4);
    RzGroup1->Body()->addWidget(RzBitBtn1);
    auto* server = new QGridLayout();
    server->setHorizontalSpacing(6);
    server->setVerticalSpacing(3);
    // The server address and user name start with default values; the password edit starts empty.
    Edit3 = new QLineEdit(QStringLiteral("127.0.0.1"), RzGroup1);
    Edit3->setObjectName(QStringLiteral("Edit3"));
    Edit4 = new QLineEdit(QStringLiteral("admin"), RzGroup1);
    Edit4->setObjectName(QStringLiteral("Edit4"));
    AdvEdit1 = new TAdvEdit(RzGroup1);
    AdvEdit1->setObjectName(QStringLiteral("AdvEdit1"));
    const QString labels[3] = {QStringLiteral("Сервер"), QStringLiteral("Имя"), QStringLiteral("Пароль")};
    QWidget* edits[3] = {Edit3, Edit4, AdvEdit1};
    // Each edit goes in column 1 with its label in column 0 of the same row; setBuddy links the
    // label to its edit, and the accessible name repeats the label text.
    for (int i = 0; i < 3; ++i) {
        edits[i]->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
        auto* l = new QLabel(labels[i], RzGroup1);
        l->setBuddy(edits[i]);
        edits[i]->setAccessibleName(labels[i]);
        server->addWidget(l, i, 0);
        server->addWidget(edits[i], i, 1);
    }
    // Only the edit column stretches, so the labels keep their natural width.
    server->setColumnStretch(1, 1);
    RzGroup1->Body()->addLayout(server);

    RzGroup5 = RzGroupBar1->AddGroup(QStringLiteral("Изменение сетевых настроек"));
    RzGroup5->setObjectName(QStringLiteral("RzGroup5"));
    RzBitBtn9 = button(RzGroup5, "RzBitBtn9", QStringLiteral("Применить настройки"));
    RzGroup5->Body()->addWidget(RzBitBtn9);

    RzGroup2 = RzGroupBar1->AddGroup(QStringLiteral("Обновление прош. контролеров"));
    RzGroup2->setObjectName(QStringLiteral("RzGroup2"));
    RzBitBtn5 = button(RzGroup2, "RzBitBtn5", QStringLiteral("Загрузить прошивку для контроллеров"));
    RzEdit5 = readOnlyEdit(RzGroup2, "RzEdit5", QStringLiteral("Файл прошивки контроллеров"));
    RzEdit6 = readOnlyEdit(RzGroup2, "RzEdit6", QStringLiteral("Дата файла прошивки контроллеров"));
    RzBitBtn2 = button(RzGroup2, "RzBitBtn2", QStringLiteral("Прошить выбранные контроллеры"));
    RzBitBtn6 = button(RzGroup2, "RzBitBtn6", QStringLiteral("Получить данные по выбранным контр."));
    // The casts give the braced list a single element type, QWidget*, so it can be iterated.
    for (QWidget* w : {static_cast<QWidget*>(RzBitBtn5), static_cast<QWidget*>(RzEdit5),
                       static_cast<QWidget*>(RzEdit6), static_cast<QWidget*>(RzBitBtn2),
                       static_cast<QWidget*>(RzBitBtn6)})
        RzGroup2->Body()->addWidget(w);

    RzGroup3 = RzGroupBar1->AddGroup(QStringLiteral("Обновление прош. считывателей"));
    RzGroup3->setObjectName(QStringLiteral("RzGroup3"));
    RzBitBtn7 = button(RzGroup3, "RzBitBtn7", QStringLiteral("Загрузить прошивку для считывателей"));
    RzEdit1 = readOnlyEdit(RzGroup3, "RzEdit1", QStringLiteral("Файл прошивки считывателей"));
    RzEdit2 = readOnlyEdit(RzGroup3, "RzEdit2", QStringLiteral("Дата файла прошивки считывателей"));
    auto checkBox = [](QWidget* parent, const char* name, const QString& caption, bool on) {
        auto* c = new QCheckBox(caption, parent);
        c->setObjectName(QString::fromLatin1(name));
        c->setChecked(on);
        return c;
    };
    // Of the three reader channel boxes, the first two start checked and the third unchecked.
    RzCheckBox1 = checkBox(RzGroup3, "RzCheckBox1", QStringLiteral("Вход"), true);
    RzCheckBox2 = checkBox(RzGroup3, "RzCheckBox2", QStringLiteral("Выход"), true);
    RzCheckBox3 = checkBox(RzGroup3, "RzCheckBox3", QStringLiteral("КП"), false);
    RzBitBtn8 = button(RzGroup3, "RzBitBtn8", QStringLiteral("Прошить выбранные считыватели"));
    RzGroup3->Body()->addWidget(RzBitBtn7);
    RzGroup3->Body()->addWidget(RzEdit1);
    RzGroup3->Body()->addWidget(RzEdit2);
    auto* channels = new QHBoxLayout();
    channels->addWidget(RzCheckBox1);
    channels->addWidget(RzCheckBox2);
    channels->addWidget(RzCheckBox3);
    channels->addStretch(1);
    RzGroup3->Body()->addLayout(channels);
    RzGroup3->Body()->addWidget(RzBitBtn8);

    RzGroup4 = RzGroupBar1->AddGroup(QStringLiteral("Параметры"));
    RzGroup4->setObjectName(QStringLiteral("RzGroup4"));
    RzCheckBox4 = checkBox(RzGroup4, "RzCheckBox4", QStringLiteral("Системное логирование"), false);
    RzSpinEdit1 = new TSpinEdit(1, 100, 30, RzGroup4);
    RzSpinEdit1->setObjectName(QStringLiteral("RzSpinEdit1"));
    RzSpinEdit1->setAccessibleName(QStringLiteral("Максимальное количество потоков"));
    RzCheckBox5 = checkBox(RzGroup4, "RzCheckBox5",
                           QStringLiteral("Альтернативное получение\nданных с сервера КВ"), false);
    RzSpinEdit2 = new TSpinEdit(0, 5, 3, RzGroup4);
    RzSpinEdit2->setObjectName(QStringLiteral("RzSpinEdit2"));
    RzSpinEdit2->setAccessibleName(QStringLiteral("Качество связи"));
    RzGroup4->Body()->addWidget(RzCheckBox4);
    auto* params = new QGridLayout();
    auto* threadsLabel = new QLabel(QStringLiteral("Максимальное\nколичество потоков"), RzGroup4);
    threadsLabel->setBuddy(RzSpinEdit1);
    params->addWidget(threadsLabel, 0, 0);
    params->addWidget(RzSpinEdit1, 0, 1);
    params->setColumnStretch(1, 1);
    RzGroup4->Body()->addLayout(params);
    RzGroup4->Body()->addWidget(RzCheckBox5);
    auto* quality = new QGridLayout();
    auto* qualityLabel = new QLabel(QStringLiteral("Качество связи"), RzGroup4);
    qualityLabel->setBuddy(RzSpinEdit2);
    quality->addWidget(qualityLabel, 0, 0);
    quality->addWidget(RzSpinEdit2, 0, 1);
    quality->setColumnStretch(1, 1);
    RzGroup4->Body()->addLayout(quality);
    // SetupTab never opens these two groups, so they stay collapsed on the firmware tab until the
    // user opens them.
    RzGroup3->SetOpened(false);
    RzGroup4->SetOpened(false);

    // Tabs with the grid above, log pane below.
    RzSplitter1 = new QSplitter(Qt::Vertical, this);
    RzSplitter1->setObjectName(QStringLiteral("RzSplitter1"));
    // Neither the grid nor the log can be dragged down to zero height.
    RzSplitter1->setChildrenCollapsible(false);
    body->addWidget(RzSplitter1, 1);

    RzTabControl1 = new TTabControl(RzSplitter1);
    RzTabControl1->setObjectName(QStringLiteral("RzTabControl1"));
    RzTabControl1->Tabs()->setObjectName(QStringLiteral("RzTabControl1Tabs"));
    RzTabControl1->AddTab(QStringLiteral("Изменение сетевых настроек"));
    RzTabControl1->AddTab(QStringLiteral("Обновление прошивок"));
    AdvStringGrid1 = new TAdvStringGrid(RzTabControl1);
    AdvStringGrid1->setObjectName(QStringLiteral("AdvStringGrid1"));
    AdvStringGrid1->setAccessibleName(QStringLiteral("Контроллеры"));
    RzTabControl1->Client()->addWidget(AdvStringGrid1);

    Memo1 = new TMemo(RzSplitter1);
    Memo1->setObjectName(QStringLiteral("Memo1"));
    Memo1->setAccessibleName(QStringLiteral("Журнал"));
    RzSplitter1->addWidget(RzTabControl1);
    RzSplitter1->addWidget(Memo1);
    // Extra height from growing the window goes to the grid; the log pane keeps its size.
    RzSplitter1->setStretchFactor(0, 1);
    RzSplitter1->setStretchFactor(1, 0);
    // Splits 579 pixels as 437 for the tabs and 142 for the log.
    RzSplitter1->setSizes({437, 579 - 437});

    // Status bar.
    RzStatusBar1 = new TStatusBar(this, 19);
    RzStatusBar1->setObjectName(QStringLiteral("RzStatusBar1"));
    RzProgressStatus1 = new TProgressStatus(RzStatusBar1);
    RzProgressStatus1->setObjectName(QStringLiteral("RzProgressStatus1"));
    RzStatusPane1 = new TStatusPane(RzStatusBar1);
    RzStatusPane1->setObjectName(QStringLiteral("RzStatusPane1"));
    RzStatusPane1->SetFontColor(Qt::blue);
    RzClockStatus1 = new TClockStatus(RzStatusBar1);
    RzClockStatus1->setObjectName(QStringLiteral("RzClockStatus1"));
    // The stretch before the clock pane pushes it to the right edge, while progress and status
    // panes keep fixed widths at the left.
    RzStatusBar1->AddPane(RzProgressStatus1, 253);
    RzStatusBar1->AddPane(RzStatusPane1, 241);
    RzStatusBar1->AddStretch();
    RzStatusBar1->AddPane(RzClockStatus1, 70);
    root->addWidget(RzStatusBar1);

    // Context menu of the grid (firmware tab only).
    PopupMenu1 = new QMenu(this);
    PopupMenu1->setObjectName(QStringLiteral("PopupMenu1"));
    auto item = [this](const char* name, const QString& caption) {
        QAction* a = PopupMenu1->addAction(caption);
        a->setObjectName(QString::fromLatin1(name));
        return a;
    };
    N1 = item("N1", QStringLiteral("Обновить прошивку текущего контр."));
    N3 = item("N3", QStringLiteral("Обновить прошивку считывателей"));
    PopupMenu1->addSeparator();
    N2 = item("N2", QStringLiteral("Запросить данные контроллеров"));
    N4 = item("N4", QStringLiteral("Запросить данные считывателей"));
    PopupMenu1->addSeparator();
    N11 = item("N11", QStringLiteral("Перезагрузить канал птания 1"));
    N21 = item("N21", QStringLiteral("Перезагрузить канал птания 2"));
    N31 = item("N31", QStringLiteral("Перезагрузить канал птания 3"));
    N41 = item("N41", QStringLiteral("Перезагрузить канал птания 4"));
    PopupMenu1->addSeparator();
    N5 = item("N5", QStringLiteral("Перезагрузить контроллеры"));
    // A right click or the menu key on the grid opens the menu (firmware tab).
    connect(AdvStringGrid1, &QWidget::customContextMenuRequested, this, [this](const QPoint& p) {
        // SetupTab sets CustomContextMenu only on the firmware tab, so the policy check limits the
        // menu to that tab.
        if (AdvStringGrid1->contextMenuPolicy() == Qt::CustomContextMenu)
            PopupMenu1->popup(AdvStringGrid1->viewport()->mapToGlobal(p));
    });

    // The filter is written as description|pattern and lets the open dialog offer only .bin files.
    RzOpenDialog1.Filter = QStringLiteral("*.bin|*.bin");
    RzOpenDialog1.ObjectName = QStringLiteral("RzOpenDialog1");

    // Events.
    connect(BtnProperties, &QToolButton::clicked, this, [this] { Command([this] { BtnPropertiesClick(); }, false); });
    connect(BtnChangeOptions, &QToolButton::clicked, this, [this] { Command([this] { BtnChangeOptionsClick(); }, false); });
    connect(RzToolButton1, &QToolButton::clicked, this, [this] { Command([this] { RzToolButton1Click(); }, false); });
    connect(RzToolButton3, &QToolButton::clicked, this, [this] { Command([this] { RzToolButton3Click(); }, false); });
    connect(RzBitBtn1, &QPushButton::clicked, this, [this] { Command([this] { RzBitBtn1Click(); }); });
    connect(RzBitBtn2, &QPushButton::clicked, this, [this] { Command([this] { RzBitBtn2Click(); }); });
    connect(RzBitBtn3, &QPushButton::clicked, this, [this] { Command([this] { RzBitBtn3Click(); }); });
    connect(RzBitBtn4, &QPushButton::clicked, this, [this] { Command([this] { RzBitBtn4Click(); }); });
    connect(RzBitBtn5, &QPushButton::clicked, this, [this] { Command([this] { RzBitBtn5Click(); }); });
    connect(RzBitBtn6, &QPushButton::clicked, this, [this] { Command([this] { RzBitBtn6Click(); }); });
    connect(RzBitBtn7, &QPushButton::clicked, this, [this] { Command([this] { RzBitBtn7Click(); }); });
    connect(RzBitBtn8, &QPushButton::clicked, this, [this] { Command([this] { RzBitBtn8Click(); }); });
    connect(RzBitBtn9, &QPushButton::clicked, this, [this] { Command([this] { RzBitBtn9Click(); }); });
    connect(N1, &QAction::triggered, this, [this] { Command([this] { N1Click(); }); });
    connect(N2, &QAction::triggered, this, [this] { Command([this] { N2Click(); }); });
    connect(N3, &QAction::triggered, this, [this] { Command([this] { N3Click(); }); });
    connect(N4, &QAction::triggered, this, [this] { Command([this] { N4Click(); }); });
    connect(N5, &QAction::triggered, this, [this] {
        // The controller reboot item calls Reboot with 255, outside the 1..4 the power channel
        // items pass.
        Command([this] { Reboot(255, QStringLiteral("Перезагрузка контроллеров выполнена")); });
    });
    // Pairs each power channel item with its channel number.
    const std::pair<QAction*, int> channelsItems[] = {{N11, 1}, {N21, 2}, {N31, 3}, {N41, 4}};
    for (auto [a, ch] : channelsItems) {
        // A structured binding cannot be captured by name before C++20, so the init-capture copies
        // the number; each item then keeps its own, e.g. N31 calls Reboot(3, ...) with 3 in its
        // message.
        connect(a, &QAction::triggered, this, [this, ch = ch] {
            Command([this, ch] {
                Reboot(static_cast<uint8_t>(ch),
                       QStringLiteral("Перезагрузка каналов %1 выполнена").arg(ch));
            });
        });
    }
    connect(RzCheckBox4, &QCheckBox::clicked, this, [this] { Command([this] { RzCheckBox4Click(); }, false); });
    connect(RzCheckBox5, &QCheckBox::clicked, this, [this] { Command([this] { RzCheckBox4Click(); }, false); });
    connect(RzTabControl1, &TTabControl::Change, this, [this] { Command([this] { RzTabControl1Change(); }, false); });
    connect(Memo1, &TMemo::DblClick, this, [this] { Memo1DblClick(); });

    // The grid calls these hooks directly; only edit completion goes through Command, so an
    // exception from it ends in an error box instead of leaving the grid callback.
    AdvStringGrid1->OnGetEditorType = [this](int c, int r) { return AdvStringGrid1GetEditorType(c, r); };
    AdvStringGrid1->OnGetEditText = [this](int c, int r, QString& v) { AdvStringGrid1GetEditText(c, r, v); };
    AdvStringGrid1->OnKeyPress = [this](QChar& k) { AdvStringGrid1KeyPress(k); };
    AdvStringGrid1->OnEditCellDone = [this](int c, int r) {
        Command([this, c, r] { AdvStringGrid1EditCellDone(c, r); }, false);
    };

    // Centres the window on the primary screen's available area; with no primary screen it stays
    // where the system put it.
    if (QScreen* scr = QGuiApplication::primaryScreen()) {
        const QRect a = scr->availableGeometry();
        move(a.center() - QPoint(width() / 2, height() / 2));
    }
}

// ---------------------------------------------------------------------------
// Form events

void TForm1::FormCreate() {
    // The engine's callbacks capture this; FormClose joins the workers before Boot is reset, so no
    // callback reaches a destroyed window.
    Boot = std::make_unique<TKvControllerBoot>();
    Boot->logPrc([this](const std::string& s) { OnBootLog(s); });
    Boot->SetPrgProc([this](int cnt, const std::string& t, int total) { OnBootProgress(cnt, t, total); });
    sync_ = std::make_unique<TSynchronizer>();
    dict.clear();
    SetupTab();
}

void TForm1::FormClose() {
    // closeEvent and the destructor both call FormClose; closed_ makes the teardown run once and
    // also silences later log and progress callbacks.
    if (closed_) return;
    closed_ = true;
    // No worker may call into a window that is going away: stop them all,
    // cut their hand-over to the window and wait until each has ended.
    StopAndJoinWorkers();
    // The engine is released only after the workers have been joined.
    Boot.reset();
    dict.clear();
    Ms_Cntr.reset();
    Ms_Rdr.reset();
}

void TForm1::closeEvent(QCloseEvent* e) {
    if (busy_) {
        // An engine operation runs below this event: stop it and close once
        // it has returned.
        StopAll = true;
        // Command reads closePending_ after the running operation returns and then queues close(),
        // which arrives here again with busy_ false.
        closePending_ = true;
        e->ignore();
        return;
    }
    FormClose();
    e->accept();
}

void TForm1::resizeEvent(QResizeEvent* e) {
    QWidget::resizeEvent(e);
    FormConstrainedResize();
}

void TForm1::FormConstrainedResize() {
    // Repaints the grid after every resize.
    if (AdvStringGrid1) AdvStringGrid1->Repaint();
}

void TForm1::RzTabControl1Change() { SetupTab(); }

void TForm1::Memo1DblClick() { Memo1->Clear(); }

void TForm1::SetupTab() {
    // Running work is told to stop and the workers are stopped before GridName changes the column
    // layout and clears the grid they report into.
    StopAll = true;
    StopWorkers();
    ++tabEpoch_;
    GridName();
    Memo1->Clear();
    const bool fwTab = RzTabControl1->TabIndex() == 1;
    // The grid's menu and its commands exist on the firmware tab only.
    for (QAction* a : PopupMenu1->actions()) a->setEnabled(fwTab);
    // On the settings tab the search group and the settings group are open and enabled; the server
    // login fields and the server button are disabled, and the firmware and parameter groups are
    // closed and disabled.
    if (!fwTab) {
        AdvStringGrid1->setContextMenuPolicy(Qt::NoContextMenu);
        RzBitBtn1->setEnabled(false);
        Edit3->setEnabled(false);
        Edit4->setEnabled(false);
        AdvEdit1->setEnabled(false);
        RzGroup1->SetOpened(true);
        RzGroup1->setEnabled(true);
        RzGroup2->SetOpened(false);
        RzGroup2->setEnabled(false);
        RzGroup3->SetOpened(false);
        RzGroup3->setEnabled(false);
        RzGroup4->SetOpened(false);
        RzGroup4->setEnabled(false);
        RzGroup5->SetOpened(true);
        RzGroup5->setEnabled(true);
    } else {
        AdvStringGrid1->setContextMenuPolicy(Qt::CustomContextMenu);
        RzBitBtn1->setEnabled(true);
        Edit3->setEnabled(true);
        Edit4->setEnabled(true);
        AdvEdit1->setEnabled(true);
        RzGroup1->setEnabled(true);
        RzGroup1->SetOpened(true);
        RzGroup2->setEnabled(true);
        RzGroup2->SetOpened(true);
        RzGroup3->setEnabled(true);
        RzGroup4->setEnabled(true);
        RzGroup5->SetOpened(false);
        RzGroup5->setEnabled(false);
    }
}

// ---------------------------------------------------------------------------
// Grid

void TForm1::GridName() {
    TAdvStringGrid* g = AdvStringGrid1;
    // Leaves only the header row; rows come back through FillGrid.
    g->ClearAll();
    g->SetRowCount(1);
    // Handlers find cells through GridCols, so the same field sits at different indexes per tab:
    // Sn is column 6 of 12 on the firmware tab and column 4 of 7 on the settings tab. Fields not
    // set for a layout keep their earlier values.
    if (RzTabControl1->TabIndex() == 1) {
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

void TForm1::FillGrid(const TControllerDict& Data) {
    TAdvStringGrid* g = AdvStringGrid1;
    // Data rows are cleared and the row count becomes Data.size() + 1 for the header; three
    // controllers give rows 1..3 in the iteration order of Data.
    g->ClearRows(1, g->RowCount() - 1);
    g->SetRowCount(static_cast<int>(Data.size()) + 1);
    int n = 1;
    const bool fwTab = RzTabControl1->TabIndex() == 1;
    for (const auto& [key, d] : Data) {
        if (!fwTab) {
            g->SetCells(GridCols.IpConv, n, U(d.Ip));
            g->SetCells(GridCols.Mask, n, U(d.MASK));
            g->SetCells(GridCols.GW, n, U(d.GW));
            g->SetCells(GridCols.Hv, n, ControllerModelName(U(d.Hw)));
            g->SetCells(GridCols.FwVers, n, U(d.Fw));
            g->SetCells(GridCols.Sn, n, U(d.Sid));
            g->SetCells(GridCols.Adapter, n, U(d.Adapter));
        } else {
            // The Lan column shows "+" for a controller with IsConv set and stays empty otherwise.
            g->SetCells(GridCols.IsConv, n, d.IsConv ? QStringLiteral("+") : QString());
            g->SetCells(GridCols.NameContr, n, U(d.ContrName));
            g->SetCells(GridCols.BusAdrContr, n, U(d.BusAdr));
            g->SetCells(GridCols.IpConv, n, U(d.Ip));
            g->SetCells(GridCols.FwVers, n, U(d.Fw));
            g->SetCells(GridCols.Hv, n, ControllerModelName(U(d.Hw)));
            g->SetCells(GridCols.AcsType, n, U(d.TypeAp));
            g->SetCells(GridCols.Sn, n, U(d.Sid));
            // Each firmware row starts unticked.
            g->AddCheckBox(GridCols.checkbox, n, false);
        }
        ++n;
    }
    g->AutoSizeColumns(0);
}

// Maps the hardware code string to a model name; some codes share a name, "0" and "1" for example,
// and an unknown code gives an empty cell.
QString TForm1::ControllerModelName(const QString& Code) {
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

// Called after each log line and progress update so the window repaints during a long
// window-thread operation; pumped clicks reenter Command, which drops engine commands while busy_
// is set.
void TForm1::ProcessMessages() {
    // Only an engine operation running on the window thread blocks the event
    // loop; lines that workers hand over arrive through the loop itself.
    if (busy_ && inWorkerLog_ == 0) QCoreApplication::processEvents(QEventLoop::AllEvents);
}

void TForm1::OnBootLog(const std::string& log) {
    if (closed_ || log.empty()) return;
    const QString text = U(log);
    // A line without a leading '&' goes to the log as it is.
    if (!text.startsWith(QChar('&'))) {
        Memo1->Add(text);
        ProcessMessages();
        return;
    }
    QStringList parts;
    for (const QString& p : text.mid(1).split(QChar('&'), Qt::SkipEmptyParts)) {
        int i = 0;
        while (i < p.size() && p.at(i) == QChar(' ')) ++i;
        parts << p.mid(i);
    }
    TAdvStringGrid* g = AdvStringGrid1;
    if (parts.size() >= 2) {
        // A record with just two fields writes an empty status.
        const QString status = parts.size() > 2 ? parts.at(2) : QString();
        // Only the first row whose IP and bus address cells both match is updated; each branch
        // leaves the loop.
        for (int r = 1; r < g->RowCount(); ++r) {
            if (g->Cells(GridCols.IpConv, r) != parts.at(0) ||
                g->Cells(GridCols.BusAdrContr, r) != parts.at(1))
                continue;
            // A status of '_', a digit 0..2 and text goes to the RBus1..RBus3 column; "_1text"
            // puts "text" into RBus2.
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
                // A '_' status without a known channel digit changes nothing.
                break;
            }
            g->SetCells(GridCols.FwVers, r, status);
            WidenForStatus(GridCols.FwVers, status);
            // A finished controller is unticked, so it is no longer selected for the next run.
            if (status == QStringLiteral("Завершено")) g->SetCheckBoxState(GridCols.checkbox, r, false);
            break;
        }
    }
    ProcessMessages();
}

// A status column grows to show its longest status; it never shrinks here.
void TForm1::WidenForStatus(int col, const QString& status) {
    // The 12 pixels leave room around the text.
    const int need = AdvStringGrid1->fontMetrics().horizontalAdvance(status) + 12;
    if (need > AdvStringGrid1->ColWidths(col)) AdvStringGrid1->SetColWidths(col, need);
}

void TForm1::OnBootProgress(int cnt, const std::string& Text, int total) {
    if (closed_) return;
    // A negative total or count leaves that value as it is, and a total of 0 also resets the
    // percentage.
    if (total >= 0) RzProgressStatus1->SetTotalParts(total);
    if (total == 0) RzProgressStatus1->SetPercent(0);
    if (cnt >= 0) RzProgressStatus1->SetPartsComplete(cnt);
    // A text of one space keeps the current caption.
    if (Text != " ") RzStatusPane1->SetCaption(U(Text));
    ProcessMessages();
}

// ---------------------------------------------------------------------------
// Command guard

void TForm1::Command(const std::function<void()>& body, bool usesEngine) {
    // After FormClose nothing runs, not even commands that leave the engine alone.
    if (closed_) return;
    // One engine, one operation: a click that arrives while an operation
    // pumps the event loop is ignored. The stop button and the tab control do
    // not use the engine and always get through.
    if (usesEngine && busy_) return;
    try {
        if (usesEngine) {
            // The guard lives inside the try, so busy_ is cleared during unwinding before an error
            // box opens its own event loop.
            TBusy busy(busy_);
            body();
        } else {
            body();
        }
    } catch (const std::exception& e) {
        // The exception text is read as UTF-8.
        MessDlgs::ShowErrorBox(QString::fromUtf8(e.what()));
    } catch (...) {
        MessDlgs::ShowErrorBox(QStringLiteral("Неизвестная ошибка"));
    }
    // A close asked for during the operation is queued instead of called here, so the window
    // closes from the event loop after this call stack has returned.
    if (usesEngine && closePending_ && !busy_) {
        closePending_ = false;
        QMetaObject::invokeMethod(this, [this] { close(); }, Qt::QueuedConnection);
    }
}
