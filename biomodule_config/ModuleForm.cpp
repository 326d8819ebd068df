// Main window: controls, state display, module grid, log pane and link.
#include "ModuleForm.h"

#include "KvWidgets.h"
#include "MessDlgs.h"

#include <QApplication>
#include <QCloseEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QScreen>
#include <QScrollBar>
#include <QTextCursor>
#include <QUrl>
#include <QVBoxLayout>

#include <stdexcept>

// Returns one function-local static instance, created on first call and shared by every caller;
// the constructor copies its shellPollMs into the poll timer, so later changes to that field do
// not reach the timer's interval.
TModuleTimings& ModuleTimings() {
    static TModuleTimings t;
    return t;
}

namespace {

// Makes the field the label's buddy and gives the field the caption text as its accessible name;
// where two fields share one caption, BuildControls replaces that name afterwards.
QLabel* Caption(const QString& text, QWidget* buddy, QWidget* parent) {
    auto* l = new QLabel(text, parent);
    l->setBuddy(buddy);
    buddy->setAccessibleName(text);
    return l;
}

// Creates a named push button whose accessible name is its caption; auto-default is off so a
// button that gets focus does not become the default button that Enter presses.
QPushButton* Button(const QString& name, const QString& text, QWidget* parent) {
    auto* b = new QPushButton(text, parent);
    b->setObjectName(name);
    b->setAccessibleName(text);
    b->setAutoDefault(false);
    return b;
}

// Sets the object name and hands back the same pointer, so creating, naming and assigning a widget
// to a member fit in one expression.
template <class T>
T* Named(T* w, const QString& name) {
    w->setObjectName(name);
    return w;
}

} // namespace

// The hints give a title, system menu, minimize and close but no maximize button, and ask for a
// fixed-size frame on Windows. ModuleShell and ModuleSftp are built from ModuleSsh; members are
// initialized in declaration order, so ModuleSsh must be declared before them to exist when they
// get it.
TModuleForm::TModuleForm(QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                          Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint |
                          Qt::MSWindowsFixedSizeDialogHint),
      Answ_System(std::make_unique<TAnsw_System>()), HostKeyStorage(biomodule::SshHostKeyStorePath()),
      ModuleShell(ModuleSsh), ModuleSftp(ModuleSsh) {
    setObjectName("ModuleForm");
    setWindowTitle("KorvestaT64BioConfig v.6.1 (Только для двухканальных модулей)");
    QFont f("Tahoma");
    f.setPointSize(8);
    setFont(f);
    // Firmware files are looked up in an FW folder beside the executable, whatever the working
    // directory is.
    FwFolder = QCoreApplication::applicationDirPath() + "/FW";
    // Controls come first: the fixed size and the centering below depend on the final width and
    // height, and the callbacks and FormCreate further down reach into these widgets.
    BuildControls();
    setFixedSize(1196, 469);
    // Centers the window on the primary screen's available area; for 1920×1040 at the origin the
    // center is (959, 519), so the top-left lands at (361, 285). With no primary screen the
    // position is left as is.
    if (QScreen* s = QGuiApplication::primaryScreen()) {
        QRect r = s->availableGeometry();
        move(r.center() - QPoint(width() / 2, height() / 2));
    }

    // Connection components.
    ModuleSsh.KeyStorage = &HostKeyStorage;
    // These callbacks capture this; the destructor calls DisconnectAll so the connections are
    // closed before the members they call into are destroyed.
    ModuleSsh.OnServerKeyValidate = [this](const kvssh::HostKey& k, bool& a) { ModuleSshServerKeyValidate(k, a); };
    ModuleShell.OnAsyncReceive = [this] { ModuleShellAsyncReceive(); };
    ModuleShell.OnAsyncError = [this](const std::string& m) { ModuleShellAsyncError(m); };
    // The REST client asks for credentials through ModuleRestAuthEvent, and its return value is
    // passed back to the client.
    ModuleRest.OnAuthenticate = [this](std::string& u, std::string& p) { return ModuleRestAuthEvent(u, p); };
    ModuleRest.PinStorePath = biomodule::HttpsPinStorePath();
    // The interval comes from the shared timings, but the timer is not started here; DisconnectAll
    // stops it. Each poll runs inside Guarded, so an exception from Poll becomes an error box
    // instead of leaving the Qt slot.
    shellTimer_.setInterval(ModuleTimings().shellPollMs);
    connect(&shellTimer_, &QTimer::timeout, this, [this] {
        Guarded([this] { ModuleShell.Poll(); });
    });

    // Runs last because it calls ShowModuleState and InitGrid, which touch the widgets built
    // above, and it loads the settings that the video link handler reads later.
    FormCreate();
}

// Closes the shell, SFTP and SSH links while those members still exist; after closeEvent this is a
// second call to DisconnectAll.
TModuleForm::~TModuleForm() { DisconnectAll(); }

// Lays out four columns side by side (module connection with network settings, web credentials
// with service buttons, the log pane, the server module grid) above a status bar, then wires each
// control to its handler.
void TModuleForm::BuildControls() {
    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(6, 6, 6, 0);
    root->setSpacing(4);
    auto* top = new QHBoxLayout;
    top->setSpacing(8);
    // Stretch 1 gives the columns all spare height, so the status bar added last keeps only its
    // own height.
    root->addLayout(top, 1);

    // Column 1: the module and its network settings.
    auto* col1 = new QVBoxLayout;
    top->addLayout(col1);
    auto* conn = new QGridLayout;
    col1->addLayout(conn);
    ModuleIpEdit = Named(new TAdvIPEdit(this), "ModuleIpEdit");
    ModuleIpEdit->SetText("10.0.0.50");
    ModuleLoginEdit = Named(new QLineEdit("admin", this), "ModuleLoginEdit");
    ModulePasswordEdit = Named(new TAdvEdit(this), "ModulePasswordEdit");
    // Caption sets each field's accessible name to the bare caption; the setAccessibleName calls
    // below must come after it to replace those with names that also say the fields belong to the
    // module.
    conn->addWidget(Caption("IP адрес", ModuleIpEdit, this), 0, 0);
    conn->addWidget(ModuleIpEdit, 0, 1);
    conn->addWidget(Caption("Логин", ModuleLoginEdit, this), 1, 0);
    conn->addWidget(ModuleLoginEdit, 1, 1);
    conn->addWidget(Caption("Пароль", ModulePasswordEdit, this), 2, 0);
    conn->addWidget(ModulePasswordEdit, 2, 1);
    ModuleIpEdit->setAccessibleName("IP адрес модуля");
    ModuleLoginEdit->setAccessibleName("Логин модуля");
    ModulePasswordEdit->setAccessibleName("Пароль модуля");
    // The description repeats whose field it is, telling these apart from the server fields that
    // carry the same captions.
    ModuleIpEdit->setAccessibleDescription("модуль");
    ModuleLoginEdit->setAccessibleDescription("модуль");
    ModulePasswordEdit->setAccessibleDescription("модуль");
    ConnectButton = Button("ConnectButton", "Подключиться", this);
    conn->addWidget(ConnectButton, 3, 0, 1, 2);
    // Starts as unknown and read-only; ShowModuleState later sets its text and its background
    // colour.
    SensorStateEdit = Named(new QLineEdit("Неизвестно", this), "SensorStateEdit");
    SensorStateEdit->setReadOnly(true);
    SensorStateEdit->setAutoFillBackground(true);
    col1->addWidget(Caption("Состояние связи с биометрическим сенсором", SensorStateEdit, this));
    col1->addWidget(SensorStateEdit);

    NetSettingsGroupBox = Named(new QGroupBox("Изменение сетевых настроек", this), "NetSettingsGroupBox");
    auto* g1 = new QGridLayout(NetSettingsGroupBox);
    NewIpEdit = Named(new TAdvIPEdit(NetSettingsGroupBox), "NewIpEdit");
    NewIpEdit->SetText("10.0.0.150");
    NewMaskEdit = Named(new TAdvIPEdit(NetSettingsGroupBox), "NewMaskEdit");
    NewMaskEdit->SetText("255.255.255.0");
    NewGatewayEdit = Named(new TAdvIPEdit(NetSettingsGroupBox), "NewGatewayEdit");
    NewGatewayEdit->SetText("10.0.0.1");
    g1->addWidget(Caption("Новый IP адрес", NewIpEdit, NetSettingsGroupBox), 0, 0);
    g1->addWidget(NewIpEdit, 0, 1);
    g1->addWidget(Caption("Маска", NewMaskEdit, NetSettingsGroupBox), 1, 0);
    g1->addWidget(NewMaskEdit, 1, 1);
    g1->addWidget(Caption("Шлюз", NewGatewayEdit, NetSettingsGroupBox), 2, 0);
    g1->addWidget(NewGatewayEdit, 2, 1);
    SetNetSettingsButton = Button("SetNetSettingsButton", "Задать настройки", NetSettingsGroupBox);
    // Three buttons share the caption "Задать настройки": the accessible
    // names say which settings each writes.
    SetNetSettingsButton->setAccessibleName("Задать настройки: сетевые настройки");
    SetNetSettingsButton->setAccessibleDescription("Изменение сетевых настроек");
    g1->addWidget(SetNetSettingsButton, 3, 0, 1, 2);
    col1->addWidget(NetSettingsGroupBox);
    col1->addStretch(1);
    // The six module and network address fields share one fixed width of 150 pixels.
    for (QWidget* w : {static_cast<QWidget*>(ModuleIpEdit), static_cast<QWidget*>(ModuleLoginEdit), static_cast<QWidget*>(ModulePasswordEdit),
                       static_cast<QWidget*>(NewIpEdit), static_cast<QWidget*>(NewMaskEdit),
                       static_cast<QWidget*>(NewGatewayEdit)})
        w->setFixedWidth(150);

    // Column 2: web credentials, reader count, service functions.
    auto* col2 = new QVBoxLayout;
    top->addLayout(col2);
    WebLoginGroupBox = Named(new QGroupBox("Изменение логина и пароля", this), "WebLoginGroupBox");
    auto* g2 = new QGridLayout(WebLoginGroupBox);
    NewLoginEdit = Named(new QLineEdit("admin", WebLoginGroupBox), "NewLoginEdit");
    NewPasswordEdit = Named(new TAdvEdit(WebLoginGroupBox), "NewPasswordEdit");
    g2->addWidget(Caption("Новый логин", NewLoginEdit, WebLoginGroupBox), 0, 0);
    g2->addWidget(NewLoginEdit, 0, 1);
    g2->addWidget(Caption("Новый пароль", NewPasswordEdit, WebLoginGroupBox), 1, 0);
    g2->addWidget(NewPasswordEdit, 1, 1);
    SetWebLoginButton = Button("SetWebLoginButton", "Задать настройки", WebLoginGroupBox);
    SetWebLoginButton->setAccessibleName("Задать настройки: логин и пароль");
    SetWebLoginButton->setAccessibleDescription("Изменение логина и пароля");
    g2->addWidget(SetWebLoginButton, 2, 0, 1, 2);
    // Both radio buttons have the group box as parent, so Qt makes them mutually exclusive; one
    // channel starts checked. ShowModuleState hides them and their button unless the firmware
    // version string allows the setting.
    OneReaderRadioButton = Named(new QRadioButton("Один канал", WebLoginGroupBox), "OneReaderRadioButton");
    TwoReadersRadioButton = Named(new QRadioButton("Два канала", WebLoginGroupBox), "TwoReadersRadioButton");
    OneReaderRadioButton->setChecked(true);
    g2->addWidget(OneReaderRadioButton, 3, 0);
    g2->addWidget(TwoReadersRadioButton, 3, 1);
    SetReaderCountButton = Button("SetReaderCountButton", "Задать настройки", WebLoginGroupBox);
    SetReaderCountButton->setAccessibleName("Задать настройки: число каналов");
    SetReaderCountButton->setAccessibleDescription("Один канал или два канала");
    g2->addWidget(SetReaderCountButton, 4, 0, 1, 2);
    NewLoginEdit->setFixedWidth(150);
    NewPasswordEdit->setFixedWidth(150);
    col2->addWidget(WebLoginGroupBox);

    ServiceGroupBox = Named(new QGroupBox("Сервисные функции", this), "ServiceGroupBox");
    auto* g3 = new QVBoxLayout(ServiceGroupBox);
    RebootButton = Button("RebootButton", "Перезагрузить", ServiceGroupBox);
    VideoInstructionLink = Named(new TURLLabel("Видео инструкция", ServiceGroupBox), "VideoInstructionLink");
    VideoInstructionLink->setAccessibleName("Видео инструкция");
    PowerResetButton = Button("PowerResetButton", "Сбросить питание", ServiceGroupBox);
    UpdateFirmwareButton = Button("UpdateFirmwareButton", "Обновить прошивку", ServiceGroupBox);
    // Hidden from the start; ShowModuleState does not change its visibility.
    UpdateFirmwareButton->setVisible(false);
    g3->addWidget(RebootButton);
    g3->addWidget(VideoInstructionLink, 0, Qt::AlignHCenter);
    g3->addWidget(PowerResetButton);
    g3->addWidget(UpdateFirmwareButton);
    col2->addWidget(ServiceGroupBox);
    col2->addStretch(1);

    // Column 3: log pane.
    LogMemo = Named(new TMemo(this), "LogMemo");
    LogMemo->setAccessibleName("Журнал");
    LogMemo->setLineWrapMode(QPlainTextEdit::NoWrap);
    LogMemo->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    LogMemo->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    LogMemo->setReadOnly(true);
    // The log pane and the server column each take stretch 3, so they split spare width equally
    // while columns 1 and 2 get no stretch.
    top->addWidget(LogMemo, 3);

    // Column 4: modules known to the server.
    auto* col4 = new QVBoxLayout;
    top->addLayout(col4, 3);
    auto* srv = new QGridLayout;
    col4->addLayout(srv);
    ServerModulesButton = Button("ServerModulesButton", "Данные с сервера", this);
    ServerIpEdit = Named(new TAdvIPEdit(this), "ServerIpEdit");
    ServerIpEdit->SetText("127.0.0.1");
    ServerLoginEdit = Named(new QLineEdit("admin", this), "ServerLoginEdit");
    ServerPasswordEdit = Named(new TAdvEdit(this), "ServerPasswordEdit");
    srv->addWidget(ServerModulesButton, 0, 0, 1, 2);
    srv->addWidget(Caption("IP адрес", ServerIpEdit, this), 1, 0);
    srv->addWidget(ServerIpEdit, 1, 1);
    srv->addWidget(Caption("Логин", ServerLoginEdit, this), 2, 0);
    srv->addWidget(ServerLoginEdit, 2, 1);
    srv->addWidget(Caption("Пароль", ServerPasswordEdit, this), 3, 0);
    srv->addWidget(ServerPasswordEdit, 3, 1);
    // The same captions as the module's fields: the accessible names say whose.
    ServerIpEdit->setAccessibleName("IP адрес сервера");
    ServerLoginEdit->setAccessibleName("Логин сервера");
    ServerPasswordEdit->setAccessibleName("Пароль сервера");
    // These descriptions mirror the ones on the module fields, naming the server as owner.
    ServerIpEdit->setAccessibleDescription("сервер");
    ServerLoginEdit->setAccessibleDescription("сервер");
    ServerPasswordEdit->setAccessibleDescription("сервер");
    auto* sel = new QHBoxLayout;
    CheckAllButton = Button("CheckAllButton", "Выбрать все", this);
    UncheckAllButton = Button("UncheckAllButton", "Отменить выбор", this);
    sel->addWidget(CheckAllButton);
    sel->addWidget(UncheckAllButton);
    col4->addLayout(sel);
    // Row 0 holds the header written by InitGrid; whole rows are selected so the current row is a
    // module row.
    ModuleGrid = Named(new TAdvStringGrid(this), "ModuleGrid");
    ModuleGrid->setAccessibleName("Модули");
    ModuleGrid->setSelectionBehavior(QAbstractItemView::SelectRows);
    col4->addWidget(ModuleGrid, 1);

    // Status bar.
    auto* bar = new TStatusBar(this, 20);
    StateGlyphStatus = Named(new TGlyphStatus(bar), "StateGlyphStatus");
    StateGlyphStatus->SetCaption("Состояние");
    StateGlyphStatus->SetStateTexts("Модуль подключен", "Модуль не подключен");
    SerialCaptionPane = Named(new TStatusPane(bar), "SerialCaptionPane");
    SerialCaptionPane->SetCaption("Серийный номер:");
    SerialPane = Named(new TStatusPane(bar), "SerialPane");
    SerialPane->SetLabel("Серийный номер");
    VersionCaptionPane = Named(new TStatusPane(bar), "VersionCaptionPane");
    VersionCaptionPane->SetCaption("Версия:");
    VersionPane = Named(new TStatusPane(bar), "VersionPane");
    VersionPane->SetLabel("Версия");
    ChipCaptionPane = Named(new TStatusPane(bar), "ChipCaptionPane");
    ChipCaptionPane->SetCaption("Чип:");
    ChipPane = Named(new TStatusPane(bar), "ChipPane");
    ChipPane->SetLabel("Чип");
    // Panes are added left to right with the given widths, and the stretch after the last one
    // takes the rest of the bar.
    bar->AddPane(StateGlyphStatus, 100);
    bar->AddPane(SerialCaptionPane, 120);
    bar->AddPane(SerialPane, 160);
    bar->AddPane(VersionCaptionPane, 60);
    bar->AddPane(VersionPane, 100);
    bar->AddPane(ChipCaptionPane, 40);
    bar->AddPane(ChipPane, 100);
    bar->AddStretch();
    root->addWidget(bar);

    // Each handler runs inside Guarded, so a std::exception thrown by a click shows an error box
    // instead of escaping the Qt event loop.
    connect(ConnectButton, &QPushButton::clicked, this, [this] { Guarded([this] { ConnectButtonClick(); }); });
    connect(SetWebLoginButton, &QPushButton::clicked, this, [this] { Guarded([this] { SetWebLoginButtonClick(); }); });
    connect(RebootButton, &QPushButton::clicked, this, [this] { Guarded([this] { RebootButtonClick(); }); });
    connect(SetNetSettingsButton, &QPushButton::clicked, this, [this] { Guarded([this] { SetNetSettingsButtonClick(); }); });
    connect(PowerResetButton, &QPushButton::clicked, this, [this] { Guarded([this] { PowerResetButtonClick(); }); });
    connect(SetReaderCountButton, &QPushButton::clicked, this, [this] { Guarded([this] { SetReaderCountButtonClick(); }); });
    connect(ServerModulesButton, &QPushButton::clicked, this, [this] { Guarded([this] { ServerModulesButtonClick(); }); });
    connect(CheckAllButton, &QPushButton::clicked, this, [this] { Guarded([this] { CheckAllButtonClick(); }); });
    connect(UncheckAllButton, &QPushButton::clicked, this, [this] { Guarded([this] { UncheckAllButtonClick(); }); });
    // The signal's row and column are dropped; ModuleGridDblClick reads the grid's current row
    // instead.
    connect(ModuleGrid, &QTableWidget::cellDoubleClicked, this,
            [this] { Guarded([this] { ModuleGridDblClick(); }); });
    // Unlike the other handlers this one is not wrapped in Guarded; it only clears the log.
    connect(LogMemo, &TMemo::DblClick, this, [this] { LogMemoDblClick(); });
    connect(VideoInstructionLink, &TURLLabel::Click, this, [this] { Guarded([this] { VideoInstructionLinkClick(); }); });
}

// Only std::exception and its subclasses are caught; what() is read as UTF-8 and shown in an error
// box, and control returns to the event loop. Other exception types propagate.
void TModuleForm::Guarded(const std::function<void()>& body) {
    try {
        body();
    } catch (const std::exception& e) {
        MessDlgs::ShowErrorBox(QString::fromUtf8(e.what()));
    }
}

// Sets the starting disconnected look, the REST request headers, the empty grid and the settings;
// each notice returned with the settings is written to the log as its own line.
void TModuleForm::FormCreate() {
    ShowModuleState(false);
    ModuleRest.UserAgent = "BrindomatConfig";
    ModuleRest.Accept = "*/*";
    ModuleRest.AcceptCharset.clear();
    InitGrid();
    // Loaded once per window; VideoInstructionLinkClick reads VideoInstructionUrl and FilePath
    // from this copy, so edits to the settings file take effect only in a new window.
    settings_ = biomodule::LoadModuleSettings();
    for (const auto& n : settings_.Notices) Log(QString::fromStdString(n));
}

// Disconnects before accepting, so connections close when the window closes and not only when it
// is destroyed.
void TModuleForm::closeEvent(QCloseEvent* e) {
    DisconnectAll();
    e->accept();
}

// Appends the line, then puts the cursor at the start of the last line and the horizontal scroll
// at 0, so with wrapping off the view shows the beginning of the newest entry.
void TModuleForm::Log(const QString& line) {
    LogMemo->Add(line);
    // Keep the start of long lines in view.
    QTextCursor c = LogMemo->textCursor();
    c.movePosition(QTextCursor::End);
    c.movePosition(QTextCursor::StartOfBlock);
    LogMemo->setTextCursor(c);
    LogMemo->horizontalScrollBar()->setValue(0);
}

void TModuleForm::DisconnectAll() {
    // Clears the chip pane, which ShowModuleState leaves untouched.
    ChipPane->SetCaption(QString());
    // Stopping the timer first keeps it from polling the shell after the shell is closed.
    shellTimer_.stop();
    // The REST client keeps no connection between requests.
    ModuleShell.Disconnect();
    ModuleSftp.Disconnect();
    ModuleSsh.Disconnect();
}

// Each call first resets the sensor field to white with no alarm description and hides the
// reader-count controls, so nothing from an earlier state survives; the connected branch then
// reapplies what Answ_System supports.
void TModuleForm::ShowModuleState(bool Connected) {
    QPalette white = SensorStateEdit->palette();
    white.setColor(QPalette::Base, Qt::white);
    SensorStateEdit->setPalette(white);
    SensorStateEdit->setAccessibleDescription(QString());
    OneReaderRadioButton->setVisible(false);
    TwoReadersRadioButton->setVisible(false);
    SetReaderCountButton->setVisible(false);
    if (Connected) {
        SerialPane->SetCaption(QString::fromStdString(Answ_System->sn));
        VersionPane->SetCaption(QString::fromStdString(Answ_System->version));
        const QString v = VersionPane->Caption();
        // Only these exact version strings show the reader-count controls; "1.0.12" or "1.0.9a"
        // leave them hidden.
        if (v == "1.0.9" || v == "1.0.10" || v == "1.0.11") {
            OneReaderRadioButton->setVisible(true);
            TwoReadersRadioButton->setVisible(true);
            SetReaderCountButton->setVisible(true);
        }
        // These versions get a notice box on every call with Connected set, and the form still
        // goes on as connected.
        if (v == "1.0.7" || v == "1.0.6" || v == "1.0.5")
            MessDlgs::ShowInfoBox("Устраревшая прошивка модуля. Обратитесь к производителю для ее обновления");
        // With an empty serial number the sensor text stays as the previous call left it; only the
        // background was reset above.
        if (!Answ_System->sn.empty()) {
            if (Answ_System->isT81BioReaderConnected) {
                SensorStateEdit->setText("На связи");
            } else {
                QPalette red = SensorStateEdit->palette();
                red.setColor(QPalette::Base, QColor(255, 0, 0));
                SensorStateEdit->setPalette(red);
                SensorStateEdit->setText("Нет связи");
                // The red background in words.
                SensorStateEdit->setAccessibleDescription("Тревога: нет связи с биометрическим сенсором");
            }
        }
    } else {
        SerialPane->SetCaption(QString());
        VersionPane->SetCaption(QString());
        SensorStateEdit->setText("Неизвестно");
    }
    SetNetSettingsButton->setEnabled(Connected);
    SetWebLoginButton->setEnabled(Connected);
    // Reboot and power reset need both a connection and a serial number: a disconnected call
    // clears SerialPane, and a connected answer with an empty sn leaves it empty, so with sn ""
    // these two stay disabled while the network and login buttons are enabled.
    RebootButton->setEnabled(false);
    PowerResetButton->setEnabled(false);
    if (!SerialPane->Caption().isEmpty()) {
        RebootButton->setEnabled(Connected);
        PowerResetButton->setEnabled(Connected);
    }
    // Enabled state mirrors the connection; the two state texts were set in BuildControls.
    StateGlyphStatus->setEnabled(Connected);
}

// Fixes the column indexes used by all the grid code and writes the header into row 0; data rows
// start at 1.
void TModuleForm::InitGrid() {
    GridCols.checkbox = 0;
    GridCols.ip = 1;
    GridCols.contrname = 2;
    GridCols.version = 3;
    ModuleGrid->SetColCount(4);
    ModuleGrid->SetRowCount(1);
    ModuleGrid->SetCells(GridCols.checkbox, 0, QString());
    ModuleGrid->SetCells(GridCols.ip, 0, "IP");
    ModuleGrid->SetCells(GridCols.contrname, 0, "Имя точки доступа");
    ModuleGrid->SetCells(GridCols.version, 0, "Версия");
    ModuleGrid->AutoSizeColumns(5);
}

// Searches data rows from 1 for a matching IP; a hit updates that row in place, otherwise one row
// is appended. With the header and two modules (RowCount 3), a new IP makes RowCount 4 and fills
// row 3.
void TModuleForm::AddModuleRow(const TDriverInfo& Info) {
    int found = 0;
    for (int r = 1; r < ModuleGrid->RowCount(); ++r)
        if (ModuleGrid->Cells(GridCols.ip, r) == Info.ip) {
            found = r;
            break;
        }
    if (found > 0) {
        FillModuleRow(found, Info, false);
    } else {
        ModuleGrid->SetRowCount(ModuleGrid->RowCount() + 1);
        FillModuleRow(ModuleGrid->RowCount() - 1, Info, true);
    }
    ModuleGrid->AutoSizeColumns(5);
}

// When a row has been appended, AddCheckBox is called with false for every data row from 1 on, not
// only the new one.
void TModuleForm::FillModuleRow(int Row, const TDriverInfo& Info, bool AddCheck) {
    if (AddCheck)
        for (int r = 1; r < ModuleGrid->RowCount(); ++r) ModuleGrid->AddCheckBox(GridCols.checkbox, r, false);
    ModuleGrid->SetCells(GridCols.ip, Row, Info.ip);
    // An empty version or name leaves the cell as it was, so a later report lacking those fields
    // does not erase them.
    if (!Info.version.isEmpty()) ModuleGrid->SetCells(GridCols.version, Row, Info.version);
    if (!Info.contrname.isEmpty()) ModuleGrid->SetCells(GridCols.contrname, Row, Info.contrname);
}

// Rows without a checkbox are skipped.
void TModuleForm::CheckAllButtonClick() {
    for (int r = 1; r < ModuleGrid->RowCount(); ++r)
        if (ModuleGrid->HasCheckBox(GridCols.checkbox, r)) ModuleGrid->SetCheckBoxState(GridCols.checkbox, r, true);
}

void TModuleForm::UncheckAllButtonClick() {
    for (int r = 1; r < ModuleGrid->RowCount(); ++r)
        if (ModuleGrid->HasCheckBox(GridCols.checkbox, r)) ModuleGrid->SetCheckBoxState(GridCols.checkbox, r, false);
}

// Row 0 is the header and a negative row means no current cell; both are ignored. The connection
// is dropped and the state reset before the IP is swapped, leaving the form disconnected; it does
// not connect to the new address.
void TModuleForm::ModuleGridDblClick() {
    int row = ModuleGrid->Row();
    if (row <= 0) return;
    DisconnectAll();
    ShowModuleState(false);
    ModuleIpEdit->SetText(ModuleGrid->Cells(GridCols.ip, row));
}

void TModuleForm::LogMemoDblClick() { LogMemo->Clear(); }

// Two checks come before the launch: IsWebAddress on the raw setting, then a strict QUrl parse;
// each failure only logs a line naming VideoInstructionUrl (the first also gives the settings file
// path) and returns.
void TModuleForm::VideoInstructionLinkClick() {
    const std::string& url = settings_.VideoInstructionUrl;
    if (!biomodule::IsWebAddress(url)) {
        Log(QString::fromStdString("Адрес видео инструкции не задан или не является адресом http/https: "
                                   "задайте VideoInstructionUrl в файле " + settings_.FilePath));
        return;
    }
    const QUrl link(QString::fromStdString(url), QUrl::StrictMode);
    if (!link.isValid()) {
        Log(QString::fromStdString("Адрес видео инструкции VideoInstructionUrl неверен: " + url));
        return;
    }
    OpenWithDefaultHandler(link);
}
