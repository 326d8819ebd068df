// Main window: controls, state display, module grid, log pane and link.
#include "Unit1.h"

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

// A function-local static, created on the first call and shared by every caller. Values must be
// changed before the form is built, because the constructor reads shellPollMs only once.
TModuleTimings& ModuleTimings() {
    static TModuleTimings t;
    return t;
}

namespace {

// Setting the buddy lets the label's mnemonic move focus to the field. The field also takes the
// caption as its accessible name.
QLabel* Caption(const QString& text, QWidget* buddy, QWidget* parent) {
    auto* l = new QLabel(text, parent);
    l->setBuddy(buddy);
    buddy->setAccessibleName(text);
    return l;
}

// The button never becomes the default button through focus. The object name lets the button be
// found by name.
QPushButton* Button(const QString& name, const QString& text, QWidget* parent) {
    auto* b = new QPushButton(text, parent);
    b->setObjectName(name);
    b->setAccessibleName(text);
    b->setAutoDefault(false);
    return b;
}

// Returns the same pointer, so a widget can be created, named and stored in one expression.
template <class T>
T* Named(T* w, const QString& name) {
    w->setObjectName(name);
    return w;
}

} // namespace

// The window is fixed-size, with no maximize button. ScSSHShell1 and ScSFTPClient1 are handed
// ScSSHClient1, which the header declares before them, so the client is constructed first.
TForm1::TForm1(QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                          Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint |
                          Qt::MSWindowsFixedSizeDialogHint),
      Answ_System(std::make_unique<TAnsw_System>()), ScFileStorage1(biomodule::SshHostKeyStorePath()),
      ScSSHShell1(ScSSHClient1), ScSFTPClient1(ScSSHClient1) {
    setObjectName("Form1");
    setWindowTitle("KorvestaT64BioConfig v.6.1 (Только для двухканальных модулей)");
    QFont f("Tahoma");
    f.setPointSize(8);
    setFont(f);
    FwFolder = QCoreApplication::applicationDirPath() + "/FW";
    // The controls must exist before the fixed size is set and before FormCreate uses them.
    BuildControls();
    setFixedSize(1196, 469);
    // Centres the window on the primary screen's available area; placement is skipped when there
    // is no primary screen.
    if (QScreen* s = QGuiApplication::primaryScreen()) {
        QRect r = s->availableGeometry();
        move(r.center() - QPoint(width() / 2, height() / 2));
    }

    // Connection components.
    ScSSHClient1.KeyStorage = &ScFileStorage1;
    // Each component callback forwards to its matching TForm1 handler. Host keys are checked
    // against the per-user store set just above.
    ScSSHClient1.OnServerKeyValidate = [this](const kvssh::HostKey& k, bool& a) { ScSSHClient1ServerKeyValidate(k, a); };
    ScSSHShell1.OnAsyncReceive = [this] { ScSSHShell1AsyncReceive(); };
    ScSSHShell1.OnAsyncError = [this](const std::string& m) { ScSSHShell1AsyncError(m); };
    RESTClient1.OnAuthenticate = [this](std::string& u, std::string& p) { return RESTClient1AuthEvent(u, p); };
    RESTClient1.PinStorePath = biomodule::HttpsPinStorePath();
    // The interval is taken from ModuleTimings at construction; later changes to shellPollMs do
    // not reach this timer.
    shellTimer_.setInterval(ModuleTimings().shellPollMs);
    connect(&shellTimer_, &QTimer::timeout, this, [this] {
        // The shell is polled inside Guarded, so an exception from Poll shows the error box
        // instead of escaping the timer slot.
        Guarded([this] { ScSSHShell1.Poll(); });
    });

    // FormCreate runs last because it updates controls made by BuildControls.
    FormCreate();
}

TForm1::~TForm1() { DisconnectAll(); }

// Lays out four columns: module and network settings, web credentials and service functions, the
// log pane and the server grid. The log and the grid each get stretch factor 3. The status bar
// sits below all four columns.
void TForm1::BuildControls() {
    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(6, 6, 6, 0);
    root->setSpacing(4);
    auto* top = new QHBoxLayout;
    top->setSpacing(8);
    root->addLayout(top, 1);

    // Column 1: the module and its network settings.
    auto* col1 = new QVBoxLayout;
    top->addLayout(col1);
    auto* conn = new QGridLayout;
    col1->addLayout(conn);
    AdvIPEdit4 = Named(new TAdvIPEdit(this), "AdvIPEdit4");
    AdvIPEdit4->SetText("10.0.0.50");
    Edit4 = Named(new QLineEdit("admin", this), "Edit4");
    Edit5 = Named(new TAdvEdit(this), "Edit5");
    conn->addWidget(Caption("IP адрес", AdvIPEdit4, this), 0, 0);
    conn->addWidget(AdvIPEdit4, 0, 1);
    conn->addWidget(Caption("Логин", Edit4, this), 1, 0);
    conn->addWidget(Edit4, 1, 1);
    conn->addWidget(Caption("Пароль", Edit5, this), 2, 0);
    conn->addWidget(Edit5, 2, 1);
    RzBitBtn1 = Button("RzBitBtn1", "Подключиться", this);
    conn->addWidget(RzBitBtn1, 3, 0, 1, 2);
    Edit1 = Named(new QLineEdit("Неизвестно", this), "Edit1");
    Edit1->setReadOnly(true);
    Edit1->setAutoFillBackground(true);
    col1->addWidget(Caption("Состояние связи с биометрическим сенсором", Edit1, this));
    col1->addWidget(Edit1);

    GroupBox1 = Named(new QGroupBox("Изменение сетевых настроек", this), "GroupBox1");
    auto* g1 = new QGridLayout(GroupBox1);
    AdvIPEdit1 = Named(new TAdvIPEdit(GroupBox1), "AdvIPEdit1");
    AdvIPEdit1->SetText("10.0.0.150");
    AdvIPEdit2 = Named(new TAdvIPEdit(GroupBox1), "AdvIPEdit2");
    AdvIPEdit2->SetText("255.255.255.0");
    AdvIPEdit3 = Named(new TAdvIPEdit(GroupBox1), "AdvIPEdit3");
    AdvIPEdit3->SetText("10.0.0.1");
    g1->addWidget(Caption("Новый IP адрес", AdvIPEdit1, GroupBox1), 0, 0);
    g1->addWidget(AdvIPEdit1, 0, 1);
    g1->addWidget(Caption("Маска", AdvIPEdit2, GroupBox1), 1, 0);
    g1->addWidget(AdvIPEdit2, 1, 1);
    g1->addWidget(Caption("Шлюз", AdvIPEdit3, GroupBox1), 2, 0);
    g1->addWidget(AdvIPEdit3, 2, 1);
    RzBitBtn5 = Button("RzBitBtn5", "Задать настройки", GroupBox1);
    g1->addWidget(RzBitBtn5, 3, 0, 1, 2);
    col1->addWidget(GroupBox1);
    col1->addStretch(1);
    // The six module and network address fields share one fixed width of 150.
    for (QWidget* w : {static_cast<QWidget*>(AdvIPEdit4), static_cast<QWidget*>(Edit4), static_cast<QWidget*>(Edit5),
                       static_cast<QWidget*>(AdvIPEdit1), static_cast<QWidget*>(AdvIPEdit2),
                       static_cast<QWidget*>(AdvIPEdit3)})
        w->setFixedWidth(150);

    // Column 2: web credentials, reader count, service functions.
    auto* col2 = new QVBoxLayout;
    top->addLayout(col2);
    GroupBox2 = Named(new QGroupBox("Изменение логина и пароля", this), "GroupBox2");
    auto* g2 = new QGridLayout(GroupBox2);
    Edit6 = Named(new QLineEdit("admin", GroupBox2), "Edit6");
    Edit7 = Named(new TAdvEdit(GroupBox2), "Edit7");
    g2->addWidget(Caption("Новый логин", Edit6, GroupBox2), 0, 0);
    g2->addWidget(Edit6, 0, 1);
    g2->addWidget(Caption("Новый пароль", Edit7, GroupBox2), 1, 0);
    g2->addWidget(Edit7, 1, 1);
    RzBitBtn3 = Button("RzBitBtn3", "Задать настройки", GroupBox2);
    g2->addWidget(RzBitBtn3, 2, 0, 1, 2);
    RadioButton1 = Named(new QRadioButton("Один канал", GroupBox2), "RadioButton1");
    RadioButton2 = Named(new QRadioButton("Два канала", GroupBox2), "RadioButton2");
    RadioButton1->setChecked(true);
    g2->addWidget(RadioButton1, 3, 0);
    g2->addWidget(RadioButton2, 3, 1);
    RzBitBtn7 = Button("RzBitBtn7", "Задать настройки", GroupBox2);
    g2->addWidget(RzBitBtn7, 4, 0, 1, 2);
    Edit6->setFixedWidth(150);
    Edit7->setFixedWidth(150);
    col2->addWidget(GroupBox2);

    GroupBox3 = Named(new QGroupBox("Сервисные функции", this), "GroupBox3");
    auto* g3 = new QVBoxLayout(GroupBox3);
    RzBitBtn4 = Button("RzBitBtn4", "Перезагрузить", GroupBox3);
    RzURLLabel1 = Named(new TURLLabel("Видео инструкция", GroupBox3), "RzURLLabel1");
    RzURLLabel1->setAccessibleName("Видео инструкция");
    RzBitBtn6 = Button("RzBitBtn6", "Сбросить питание", GroupBox3);
    RzBitBtn2 = Button("RzBitBtn2", "Обновить прошивку", GroupBox3);
    // The firmware button is hidden, and no click handler is connected to it below.
    RzBitBtn2->setVisible(false);
    g3->addWidget(RzBitBtn4);
    g3->addWidget(RzURLLabel1, 0, Qt::AlignHCenter);
    g3->addWidget(RzBitBtn6);
    g3->addWidget(RzBitBtn2);
    col2->addWidget(GroupBox3);
    col2->addStretch(1);

    // Column 3: log pane.
    Memo1 = Named(new TMemo(this), "Memo1");
    Memo1->setAccessibleName("Журнал");
    Memo1->setLineWrapMode(QPlainTextEdit::NoWrap);
    Memo1->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    Memo1->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    Memo1->setReadOnly(true);
    top->addWidget(Memo1, 3);

    // Column 4: modules known to the server.
    auto* col4 = new QVBoxLayout;
    top->addLayout(col4, 3);
    auto* srv = new QGridLayout;
    col4->addLayout(srv);
    RzBitBtn8 = Button("RzBitBtn8", "Данные с сервера", this);
    AdvIPEdit5 = Named(new TAdvIPEdit(this), "AdvIPEdit5");
    AdvIPEdit5->SetText("127.0.0.1");
    Edit2 = Named(new QLineEdit("admin", this), "Edit2");
    Edit3 = Named(new TAdvEdit(this), "Edit3");
    srv->addWidget(RzBitBtn8, 0, 0, 1, 2);
    srv->addWidget(Caption("IP адрес", AdvIPEdit5, this), 1, 0);
    srv->addWidget(AdvIPEdit5, 1, 1);
    srv->addWidget(Caption("Логин", Edit2, this), 2, 0);
    srv->addWidget(Edit2, 2, 1);
    srv->addWidget(Caption("Пароль", Edit3, this), 3, 0);
    srv->addWidget(Edit3, 3, 1);
    // The server fields repeat the module fields' captions (IP адрес, Логин, Пароль); this
    // description tells them apart for accessibility tools.
    AdvIPEdit5->setAccessibleDescription("сервер");
    Edit2->setAccessibleDescription("сервер");
    Edit3->setAccessibleDescription("сервер");
    auto* sel = new QHBoxLayout;
    RzBitBtn9 = Button("RzBitBtn9", "Выбрать все", this);
    RzBitBtn10 = Button("RzBitBtn10", "Отменить выбор", this);
    sel->addWidget(RzBitBtn9);
    sel->addWidget(RzBitBtn10);
    col4->addLayout(sel);
    AdvStringGrid1 = Named(new TAdvStringGrid(this), "AdvStringGrid1");
    AdvStringGrid1->setAccessibleName("Модули");
    AdvStringGrid1->setSelectionBehavior(QAbstractItemView::SelectRows);
    col4->addWidget(AdvStringGrid1, 1);

    // Status bar.
    auto* bar = new TStatusBar(this, 20);
    RzGlyphStatus1 = Named(new TGlyphStatus(bar), "RzGlyphStatus1");
    RzGlyphStatus1->SetCaption("Состояние");
    RzFieldStatus1 = Named(new TStatusPane(bar), "RzFieldStatus1");
    RzFieldStatus1->SetCaption("Серийный номер:");
    RzStatusPane1 = Named(new TStatusPane(bar), "RzStatusPane1");
    RzStatusPane1->setAccessibleName("Серийный номер");
    RzFieldStatus2 = Named(new TStatusPane(bar), "RzFieldStatus2");
    RzFieldStatus2->SetCaption("Версия:");
    RzStatusPane2 = Named(new TStatusPane(bar), "RzStatusPane2");
    RzStatusPane2->setAccessibleName("Версия");
    RzStatusPane3 = Named(new TStatusPane(bar), "RzStatusPane3");
    RzStatusPane3->SetCaption("Чип:");
    RzStatusPane4 = Named(new TStatusPane(bar), "RzStatusPane4");
    RzStatusPane4->setAccessibleName("Чип");
    bar->AddPane(RzGlyphStatus1, 100);
    bar->AddPane(RzFieldStatus1, 120);
    bar->AddPane(RzStatusPane1, 160);
    bar->AddPane(RzFieldStatus2, 60);
    bar->AddPane(RzStatusPane2, 100);
    bar->AddPane(RzStatusPane3, 40);
    bar->AddPane(RzStatusPane4, 100);
    bar->AddStretch();
    root->addWidget(bar);

    // Every button click runs through Guarded, so an exception from a handler ends as an error
    // box.
    connect(RzBitBtn1, &QPushButton::clicked, this, [this] { Guarded([this] { RzBitBtn1Click(); }); });
    connect(RzBitBtn3, &QPushButton::clicked, this, [this] { Guarded([this] { RzBitBtn3Click(); }); });
    connect(RzBitBtn4, &QPushButton::clicked, this, [this] { Guarded([this] { RzBitBtn4Click(); }); });
    connect(RzBitBtn5, &QPushButton::clicked, this, [this] { Guarded([this] { RzBitBtn5Click(); }); });
    connect(RzBitBtn6, &QPushButton::clicked, this, [this] { Guarded([this] { RzBitBtn6Click(); }); });
    connect(RzBitBtn7, &QPushButton::clicked, this, [this] { Guarded([this] { RzBitBtn7Click(); }); });
    connect(RzBitBtn8, &QPushButton::clicked, this, [this] { Guarded([this] { RzBitBtn8Click(); }); });
    connect(RzBitBtn9, &QPushButton::clicked, this, [this] { Guarded([this] { RzBitBtn9Click(); }); });
    connect(RzBitBtn10, &QPushButton::clicked, this, [this] { Guarded([this] { RzBitBtn10Click(); }); });
    connect(AdvStringGrid1, &QTableWidget::cellDoubleClicked, this,
            [this] { Guarded([this] { AdvStringGrid1DblClick(); }); });
    // Clearing the log cannot throw, so this handler is not wrapped in Guarded.
    connect(Memo1, &TMemo::DblClick, this, [this] { Memo1DblClick(); });
    connect(RzURLLabel1, &TURLLabel::Click, this, [this] { Guarded([this] { RzURLLabel1Click(); }); });
}

// Only std::exception and its subclasses are caught; any other thrown type propagates.
void TForm1::Guarded(const std::function<void()>& body) {
    try {
        body();
    } catch (const std::exception& e) {
        MessDlgs::ShowErrorBox(QString::fromUtf8(e.what()));
    }
}

void TForm1::FormCreate() {
    // Starts from the disconnected state: blank serial and version, "Неизвестно" in the link
    // field, and the action buttons disabled.
    ShowModuleState(false);
    RESTClient1.UserAgent = "BrindomatConfig";
    RESTClient1.Accept = "*/*";
    RESTClient1.AcceptCharset.clear();
    InitGrid();
    // The settings file is read once, when the form is created. Its notices go to the log pane;
    // the header states they never hold a secret.
    settings_ = biomodule::LoadModuleSettings();
    for (const auto& n : settings_.Notices) Log(QString::fromStdString(n));
}

void TForm1::closeEvent(QCloseEvent* e) {
    DisconnectAll();
    e->accept();
}

void TForm1::Log(const QString& line) {
    // With NoWrap on, the cursor moves to the start of the last block and the scroll bar resets to
    // 0, so the new line is shown from its beginning.
    Memo1->Add(line);
    // Keep the start of long lines in view.
    QTextCursor c = Memo1->textCursor();
    c.movePosition(QTextCursor::End);
    c.movePosition(QTextCursor::StartOfBlock);
    Memo1->setTextCursor(c);
    Memo1->horizontalScrollBar()->setValue(0);
}

// Clears the chip pane and stops shell polling. The shell and SFTP channels are closed before the
// SSH client they run over.
void TForm1::DisconnectAll() {
    RzStatusPane4->SetCaption(QString());
    shellTimer_.stop();
    // The REST client keeps no connection between requests.
    ScSSHShell1.Disconnect();
    ScSFTPClient1.Disconnect();
    ScSSHClient1.Disconnect();
}

void TForm1::ShowModuleState(bool Connected) {
    // The link field is reset to white first, so red left over from an earlier "Нет связи" does
    // not stay.
    QPalette white = Edit1->palette();
    white.setColor(QPalette::Base, Qt::white);
    Edit1->setPalette(white);
    RadioButton1->setVisible(false);
    RadioButton2->setVisible(false);
    RzBitBtn7->setVisible(false);
    if (Connected) {
        RzStatusPane1->SetCaption(QString::fromStdString(Answ_System->sn));
        RzStatusPane2->SetCaption(QString::fromStdString(Answ_System->version));
        const QString v = RzStatusPane2->Caption();
        // The reader-count radio buttons and their button appear only when the version caption
        // exactly matches 1.0.9, 1.0.10 or 1.0.11.
        if (v == "1.0.9" || v == "1.0.10" || v == "1.0.11") {
            RadioButton1->setVisible(true);
            RadioButton2->setVisible(true);
            RzBitBtn7->setVisible(true);
        }
        if (v == "1.0.7" || v == "1.0.6" || v == "1.0.5")
            MessDlgs::ShowInfoBox("Устраревшая прошивка модуля. Обратитесь к производителю для ее обновления");
        // If the module is connected but its serial number is empty, the link field keeps its
        // previous text.
        if (!Answ_System->sn.empty()) {
            if (Answ_System->isT81BioReaderConnected) {
                Edit1->setText("На связи");
            } else {
                QPalette red = Edit1->palette();
                red.setColor(QPalette::Base, QColor(255, 0, 0));
                Edit1->setPalette(red);
                Edit1->setText("Нет связи");
            }
        }
    } else {
        RzStatusPane1->SetCaption(QString());
        RzStatusPane2->SetCaption(QString());
        Edit1->setText("Неизвестно");
    }
    RzBitBtn5->setEnabled(Connected);
    RzBitBtn3->setEnabled(Connected);
    RzBitBtn4->setEnabled(false);
    RzBitBtn6->setEnabled(false);
    // The serial pane is filled only while connected, so both reboot buttons need a connection and
    // a non-empty serial number.
    if (!RzStatusPane1->Caption().isEmpty()) {
        RzBitBtn4->setEnabled(Connected);
        RzBitBtn6->setEnabled(Connected);
    }
    RzGlyphStatus1->setEnabled(Connected);
}

// Row 0 is the header. The column indices are set again here, in the same layout as the TGridCols
// defaults.
void TForm1::InitGrid() {
    GridCols.checkbox = 0;
    GridCols.ip = 1;
    GridCols.contrname = 2;
    GridCols.version = 3;
    AdvStringGrid1->SetColCount(4);
    AdvStringGrid1->SetRowCount(1);
    AdvStringGrid1->SetCells(GridCols.checkbox, 0, QString());
    AdvStringGrid1->SetCells(GridCols.ip, 0, "IP");
    AdvStringGrid1->SetCells(GridCols.contrname, 0, "Имя точки доступа");
    AdvStringGrid1->SetCells(GridCols.version, 0, "Версия");
    AdvStringGrid1->AutoSizeColumns(5);
}

void TForm1::AddModuleRow(const TDriverInfo& Info) {
    int found = 0;
    for (int r = 1; r < AdvStringGrid1->RowCount(); ++r)
        if (AdvStringGrid1->Cells(GridCols.ip, r) == Info.ip) {
            found = r;
            break;
        }
    if (found > 0) {
        FillModuleRow(found, Info, false);
    } else {
        AdvStringGrid1->SetRowCount(AdvStringGrid1->RowCount() + 1);
        FillModuleRow(AdvStringGrid1->RowCount() - 1, Info, true);
    }
    AdvStringGrid1->AutoSizeColumns(5);
}

void TForm1::FillModuleRow(int Row, const TDriverInfo& Info, bool AddCheck) {
    // When a row is added, AddCheckBox is called with false on every data row, not only on the new
    // row.
    if (AddCheck)
        for (int r = 1; r < AdvStringGrid1->RowCount(); ++r) AdvStringGrid1->AddCheckBox(GridCols.checkbox, r, false);
    AdvStringGrid1->SetCells(GridCols.ip, Row, Info.ip);
    // An empty version or access-point name does not overwrite an existing cell, so a partial
    // update keeps earlier values.
    if (!Info.version.isEmpty()) AdvStringGrid1->SetCells(GridCols.version, Row, Info.version);
    if (!Info.contrname.isEmpty()) AdvStringGrid1->SetCells(GridCols.contrname, Row, Info.contrname);
}

// Only rows that have a checkbox are changed; the header row is skipped.
void TForm1::RzBitBtn9Click() {
    for (int r = 1; r < AdvStringGrid1->RowCount(); ++r)
        if (AdvStringGrid1->HasCheckBox(GridCols.checkbox, r)) AdvStringGrid1->SetCheckBoxState(GridCols.checkbox, r, true);
}

void TForm1::RzBitBtn10Click() {
    for (int r = 1; r < AdvStringGrid1->RowCount(); ++r)
        if (AdvStringGrid1->HasCheckBox(GridCols.checkbox, r)) AdvStringGrid1->SetCheckBoxState(GridCols.checkbox, r, false);
}

// Row 0, the header, is ignored. The current connection is dropped and the state display cleared
// before the row's IP goes into the module address field.
void TForm1::AdvStringGrid1DblClick() {
    int row = AdvStringGrid1->Row();
    if (row <= 0) return;
    DisconnectAll();
    ShowModuleState(false);
    AdvIPEdit4->SetText(AdvStringGrid1->Cells(GridCols.ip, row));
}

void TForm1::Memo1DblClick() { Memo1->Clear(); }

// The address must pass IsWebAddress and also parse as a valid QUrl in StrictMode. Each failure is
// written to the log pane, not shown in a box; the first failure also names the settings file to
// edit.
void TForm1::RzURLLabel1Click() {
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
