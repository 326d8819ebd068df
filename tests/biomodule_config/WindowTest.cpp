// The real main window of the module tool, headless, against a real sshd and
// the HTTPS stub standing in for a T64 module.
#include "PrivateNetMain.h"

#include "qt/DialogDriver.h"
#include "KvWidgets.h"
#include "ModuleForm.h"

#include <QAccessible>
#include <QApplication>
#include <QTest>

#include <filesystem>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace kvtest;

namespace {

// The root password is given both to the test sshd and, through the environment, to the form.
// ExpectNoSecretShown checks that it never reaches the log.
constexpr const char* kRootPassword = "t64-root-secret";
// Tests register answers under these exact command texts and compare the recorded exec commands
// against them, so a change to the form's command text must be mirrored here.
const char* kPhy = "dmesg | grep -i 'eth0:\\sphy'";
const char* kEnv = "cat /boot/armbianEnv.txt";
// The two dmesg lines differ only in the chip suffix the form reads. The fixture answers with the
// E line, so a plain Connect takes the path without an overlay step.
const char* kPhyF = "[    3.2] rk_gmac-dwmac fe300000.ethernet eth0: PHY [stmmac-0:00] driver [RTL8211F Gigabit Ethernet]\n";
const char* kPhyE = "[    3.2] rk_gmac-dwmac fe300000.ethernet eth0: PHY [stmmac-0:00] driver [RTL8211E Gigabit Ethernet]\n";
// The extra "uptime" key must be ignored when the form fills its panes.
const char* kSystemOk = R"({"model":"T64","version":"1.0.10","sn":"A1","isT81BioReaderConnected":true,"uptime":5})";

// Sent without waiting: lines of the shell channel, not exec commands.
const std::vector<std::string> kFirewall = {"ufw default allow routed", "ufw allow ssh", "ufw --force enable"};

class ModuleWindow : public ::testing::Test {
protected:
    // Order matters here. The timings and the environment are set before the form exists, both
    // servers have their default answers before Start, and the form is shown last, pointing at
    // this test's address.
    void SetUp() override {
        KV_REQUIRE_PRIVATE_NET();
        // ModuleTimings() is one shared object, and several tests change its REST timeouts.
        // Resetting it to defaults first keeps those changes from leaking, then the connect pause
        // is removed and the shell timeout is shortened.
        ModuleTimings() = TModuleTimings{};
        ModuleTimings().connectPauseMs = 0;
        ModuleTimings().shellTimeoutSec = 3;
        setenv("KORVESTA_MODULE_ROOT_PASSWORD", kRootPassword, 1);
        address = NextModuleAddress();
        sshd = std::make_unique<ModuleSshd>(address, kRootPassword);
        // The default env answer has no overlays line. With the E chip, connect therefore needs no
        // overlay step.
        sshd->Answer(kPhy, kPhyE);
        sshd->Answer(kEnv, "verbosity=1\noverlay_prefix=rockchip\n");
        sshd->Start();
        rest = std::make_unique<ModuleRestStub>(address);
        rest->Route("GET /api/v1/System", {{"status", 200}, {"body", kSystemOk}});
        rest->Start();
        form = std::make_unique<TModuleForm>();
        // The F-chip path uploads this local overlay file. PhyOverlay compares the uploaded copy
        // byte for byte with it, and deletes it to exercise the missing-file box.
        form->FwFolder = QString::fromStdString(tmp / "FW");
        WriteFile(tmp / "FW/rockchip-rtl8211f.dts", "/dts-v1/;\n/plugin/;\n// phy overlay\n");
        form->ModuleIpEdit->SetText(QString::fromStdString(address));
        // The window must be shown because several tests check isVisible, which stays false for
        // children of a hidden window.
        form->show();
    }
    void TearDown() override {
        // The form is destroyed here, while the servers, which are members destroyed after
        // TearDown, are still running, so its sessions close against live peers.
        form.reset();
        unsetenv("KORVESTA_MODULE_ROOT_PASSWORD");
    }
    void Click(QWidget* w) { QTest::mouseClick(w, Qt::LeftButton); }
    // Tests read the results right after this, so the exec commands and the System request finish
    // inside the click. Only the shell lines, sent without waiting, need PumpUntil.
    void Connect() {
        Click(form->ConnectButton);
        QApplication::processEvents();
    }
    // This tracks the SSH side only. RestAnswers shows it true even when the REST answer failed,
    // so it does not prove the web service answered.
    bool Connected() const { return form->SetNetSettingsButton->isEnabled(); }
    QString LogText() const { return form->LogMemo->Text(); }
    // Handles the window's events (its shell timer among them) until pred
    // holds or timeoutMs passed.
    template <class Pred>
    bool PumpUntil(Pred pred, int timeoutMs = 30000) {
        // The loop sleeps 10 ms between event passes instead of spinning. The final pred() is
        // returned so the caller learns whether the condition held or the time ran out.
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (!pred() && std::chrono::steady_clock::now() < end) {
            QApplication::processEvents();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return pred();
    }
    // The firewall lines went to the module's shell, in order (count connects).
    void ExpectFirewallOnShell(size_t connects = 1) {
        // The sshd records shell lines across connects, so each connect adds the same three lines
        // again; two connects expect six lines in the same order.
        std::vector<std::string> want;
        for (size_t i = 0; i < connects; ++i) want.insert(want.end(), kFirewall.begin(), kFirewall.end());
        // The wait result is ignored on purpose; the EXPECT_EQ that follows reports what actually
        // arrived.
        PumpUntil([&] { return sshd->ShellLines().size() >= want.size(); });
        EXPECT_EQ(sshd->ShellLines(), want);
    }
    // Requests are matched on "METHOD path", the same spelling used for route keys, so query
    // strings or other methods on the same path are not counted.
    std::vector<ModuleRestStub::Request> RestRequests(const std::string& methodPath) const {
        std::vector<ModuleRestStub::Request> out;
        for (auto& r : rest->Requests())
            if (r.method + " " + r.path == methodPath) out.push_back(r);
        return out;
    }
    // The three secrets are the root password, the web password typed in several tests, and the
    // new password from the login-change test. None may ever appear in the log.
    void ExpectNoSecretShown() {
        for (const char* s : {kRootPassword, "web-secret", "new-secret"})
            EXPECT_FALSE(LogText().contains(s)) << s;
    }

    TempDir tmp;
    std::string address;
    std::unique_ptr<ModuleSshd> sshd;
    std::unique_ptr<ModuleRestStub> rest;
    std::unique_ptr<TModuleForm> form;
    // Message boxes are modal. Any test that expects one queues an answer with answerNext before
    // the click, or the click would block. seen() records each box's text in order.
    DialogDriver boxes;
};

// Before any connect, every action button and the state glyph are disabled, and the reader-count
// and firmware controls are hidden. The radio default is one reader, and all three password fields
// mask their input.
TEST_F(ModuleWindow, StartsDisconnectedWithItsDefaults) {
    EXPECT_EQ(form->windowTitle(), "KorvestaT64BioConfig v.6.1 (Только для двухканальных модулей)");
    EXPECT_EQ(form->size(), QSize(1196, 469));
    EXPECT_EQ(form->SensorStateEdit->text(), "Неизвестно");
    EXPECT_EQ(form->ModuleLoginEdit->text(), "admin");
    EXPECT_EQ(form->ModulePasswordEdit->echoMode(), QLineEdit::Password);
    EXPECT_EQ(form->NewPasswordEdit->echoMode(), QLineEdit::Password);
    EXPECT_EQ(form->ServerPasswordEdit->echoMode(), QLineEdit::Password);
    EXPECT_EQ(form->NewIpEdit->Text(), "10.0.0.150");
    EXPECT_EQ(form->NewMaskEdit->Text(), "255.255.255.0");
    EXPECT_EQ(form->NewGatewayEdit->Text(), "10.0.0.1");
    EXPECT_EQ(form->ServerIpEdit->Text(), "127.0.0.1");
    // The casts give the initializer list one element type, since the widgets have different
    // classes.
    for (QWidget* w : {static_cast<QWidget*>(form->SetNetSettingsButton), static_cast<QWidget*>(form->SetWebLoginButton),
                       static_cast<QWidget*>(form->RebootButton), static_cast<QWidget*>(form->PowerResetButton),
                       static_cast<QWidget*>(form->StateGlyphStatus)})
        EXPECT_FALSE(w->isEnabled()) << w->objectName().toStdString();
    EXPECT_FALSE(form->OneReaderRadioButton->isVisible());
    EXPECT_FALSE(form->SetReaderCountButton->isVisible());
    EXPECT_FALSE(form->UpdateFirmwareButton->isVisible());
    EXPECT_TRUE(form->OneReaderRadioButton->isChecked());
    EXPECT_EQ(form->ModuleGrid->Cells(1, 0), "IP");
    EXPECT_EQ(form->ModuleGrid->Cells(2, 0), "Имя точки доступа");
    EXPECT_EQ(form->ModuleGrid->Cells(3, 0), "Версия");
}

// One connect runs exactly two exec commands (the dmesg query, then the env read), puts the
// firewall lines on the shell, and makes one System request. That request carries a fixed
// User-Agent and Accept, with no Authorization unless challenged and no Accept-Charset. The chip
// comes from the E line.
TEST_F(ModuleWindow, ConnectRunsTheSequenceAndShowsTheModule) {
    Connect();
    EXPECT_EQ(sshd->Commands(), (std::vector<std::string>{kPhy, kEnv}));
    ExpectFirewallOnShell();
    EXPECT_TRUE(Connected());
    EXPECT_EQ(form->SerialPane->Caption(), "A1");
    EXPECT_EQ(form->VersionPane->Caption(), "1.0.10");
    EXPECT_EQ(form->ChipPane->Caption(), "RTL8211E");
    EXPECT_EQ(form->SensorStateEdit->text(), "На связи");
    EXPECT_TRUE(form->OneReaderRadioButton->isVisible());
    EXPECT_TRUE(form->SetReaderCountButton->isVisible());
    EXPECT_TRUE(form->RebootButton->isEnabled());
    EXPECT_TRUE(form->PowerResetButton->isEnabled());
    EXPECT_TRUE(form->StateGlyphStatus->isEnabled());
    EXPECT_TRUE(boxes.seen().empty());
    EXPECT_EQ(LogText(), "");
    auto reqs = RestRequests("GET /api/v1/System");
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].Header("User-Agent"), "BrindomatConfig");
    EXPECT_EQ(reqs[0].Header("Accept"), "*/*");
    EXPECT_FALSE(reqs[0].HasHeader("Authorization"));
    EXPECT_FALSE(reqs[0].HasHeader("Accept-Charset"));
    // A second connect closes the first and starts again from a clean window.
    form->LogMemo->Add("old line");
    Connect();
    EXPECT_FALSE(LogText().contains("old line"));
    EXPECT_EQ(sshd->Commands().size(), 4u);
    ExpectFirewallOnShell(2);
    ExpectNoSecretShown();
}

// box empty means no message box is expected. commands lists the exec commands in order. uploaded
// means the overlay landed in the sshd's boot tree. restAsked means connect went on to the System
// request. chipAfter is the chip caption, which stays empty when connect stopped early.
struct PhyCase {
    const char* name;
    std::string dmesg;
    std::string env;
    bool overlayFile;
    std::string readlink;
    std::string box;                   // empty: none
    std::vector<std::string> commands; // exec commands
    bool uploaded;
    bool restAsked;
    std::string chipAfter;
};

class PhyOverlay : public ModuleWindow, public ::testing::WithParamInterface<PhyCase> {};

TEST_P(PhyOverlay, Decision) {
    const auto& c = GetParam();
    // These answers replace the ones SetUp registered; the sshd accepts new answers after Start.
    sshd->Answer(kPhy, c.dmesg);
    sshd->Answer(kEnv, c.env);
    sshd->Answer("readlink -f /boot/dtb", c.readlink);
    if (!c.overlayFile) std::remove((tmp / "FW/rockchip-rtl8211f.dts").c_str());
    // The overlay directory is created under the boot tree so an upload has somewhere to land;
    // rows that upload nothing must still leave it empty.
    std::filesystem::create_directories(sshd->BootPath("dtb-5.10.160-rockchip64/rockchip/overlay"));
    if (!c.box.empty()) boxes.answerNext(Answer::Press("OK"));
    Connect();
    EXPECT_EQ(sshd->Commands(), c.commands);
    ExpectFirewallOnShell();
    if (c.box.empty()) {
        EXPECT_TRUE(boxes.seen().empty());
    } else {
        ASSERT_EQ(boxes.seen().size(), 1u);
        EXPECT_EQ(boxes.seen()[0].text.toStdString(), c.box);
    }
    const std::string uploaded = sshd->BootPath("dtb-5.10.160-rockchip64/rockchip/overlay/rockchip-rtl8211f.dts");
    EXPECT_EQ(FileExists(uploaded), c.uploaded);
    if (c.uploaded) {
        EXPECT_EQ(ReadFile(uploaded), ReadFile(tmp / "FW/rockchip-rtl8211f.dts"));
    }
    // Every row either reaches REST and ends connected, or stops earlier and stays disconnected,
    // so one flag checks both.
    EXPECT_EQ(!RestRequests("GET /api/v1/System").empty(), c.restAsked);
    EXPECT_EQ(Connected(), c.restAsked);
    EXPECT_EQ(form->ChipPane->Caption().toStdString(), c.chipAfter);
}

// The overlay path is the readlink answer with its trailing newline trimmed and the overlay
// subdirectory and file name appended. For example, "/boot/dtb-5.10.160-rockchip64\n" gives
// "/boot/dtb-5.10.160-rockchip64/rockchip/overlay/rockchip-rtl8211f.dts".
const std::string kAddOverlay = "armbian-add-overlay /boot/dtb-5.10.160-rockchip64/rockchip/overlay/rockchip-rtl8211f.dts";

// Decision table. With the F line and no overlay listed, connect resolves the boot dtb, adds the
// overlay, reboots and shows the updated box. An overlay already listed connects normally as F. A
// missing local file stops after the dmesg query, before the env read. Lowercase or empty dmesg
// counts as E. The E chip with the F overlay listed is refused with the incompatible-flash box. A
// readlink answer with shell syntax is refused before any upload.
INSTANTIATE_TEST_SUITE_P(
    Table, PhyOverlay,
    ::testing::Values(
        PhyCase{"F_needs_overlay", kPhyF, "overlays=\n", true, "/boot/dtb-5.10.160-rockchip64\n",
                "Модуль обновлен и будет перезагружен",
                {kPhy, kEnv, "readlink -f /boot/dtb", kAddOverlay, "sudo reboot"}, true, false, ""},
        PhyCase{"F_has_overlay", kPhyF, "overlays=rockchip-rtl8211f\n", true, "", "", {kPhy, kEnv}, false, true,
                "RTL8211F"},
        PhyCase{"F_file_missing", kPhyF, "overlays=rockchip-rtl8211f\n", false, "",
                "Не найден файл обновления .\\FW\\rockchip-rtl8211f.dts", {kPhy}, false, false, ""},
        PhyCase{"lower_case_is_E", "eth0: phy rtl8211f\n", "overlays=\n", true, "", "", {kPhy, kEnv}, false, true,
                "RTL8211E"},
        PhyCase{"empty_dmesg_is_E", "", "", false, "", "", {kPhy, kEnv}, false, true, "RTL8211E"},
        PhyCase{"E_with_F_overlay", kPhyE, "overlays=rockchip-rtl8211f\n", true, "",
                "Обнаружена Flash из несовместимого модуля. Работа невозможна", {kPhy, kEnv}, false, false, ""},
        PhyCase{"readlink_shell_syntax_refused", kPhyF, "overlays=\n", true, "/boot/dtb;reboot\n",
                "Ошибка конфигурирования модуля", {kPhy, kEnv, "readlink -f /boot/dtb"}, false, false, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// The drop flag closes the session during "sudo reboot". The single box shows that the form takes
// the dropped connection as the expected reboot and raises no second, error box.
TEST_F(ModuleWindow, ConnectionDroppedByTheOverlayRebootIsTheReboot) {
    sshd->Answer(kPhy, kPhyF);
    sshd->Answer(kEnv, "overlays=\n");
    sshd->Answer("readlink -f /boot/dtb", "/boot/dtb-5.10.160-rockchip64\n");
    sshd->Answer("sudo reboot", "", 0, /*drop=*/true);
    std::filesystem::create_directories(sshd->BootPath("dtb-5.10.160-rockchip64/rockchip/overlay"));
    boxes.answerNext(Answer::Press("OK"));
    Connect();
    ASSERT_EQ(boxes.seen().size(), 1u);
    EXPECT_EQ(boxes.seen()[0].text, "Модуль обновлен и будет перезагружен");
    EXPECT_EQ(sshd->Commands().back(), "sudo reboot");
}

// A null auth means no challenge. link is the sensor-state text and readers is whether the
// reader-count controls show. A logLine of "WEB" stands for the web-service error line naming this
// test's address, built in the test body.
struct RestCase {
    const char* name;
    nlohmann::json answer;
    nlohmann::json auth; // null: none
    std::string sn, version, link;
    bool readers;
    std::string box;
    std::string logLine; // expected in the log ("" : log stays empty)
};

class RestAnswers : public ModuleWindow, public ::testing::WithParamInterface<RestCase> {};

TEST_P(RestAnswers, StateAndLog) {
    const auto& c = GetParam();
    // The time_out row delays its answer by 30 s, so a 3 s REST timeout makes that row fail
    // quickly instead of running for the full delay.
    ModuleTimings().restTimeoutMs = 3000;  // "time_out" is answered only after 30 s
    // The scenario maps a request key to a list of answers for that route; an auth entry adds a
    // challenge the form must answer.
    nlohmann::json sc = {{"routes", {{"GET /api/v1/System", nlohmann::json::array({c.answer})}}}};
    if (!c.auth.is_null()) sc["auth"] = c.auth;
    rest->SetScenario(sc);
    // This web password must go out only in answer to a challenge and must never reach the log.
    form->ModulePasswordEdit->setText("web-secret");
    if (!c.box.empty()) boxes.answerNext(Answer::Press("OK"));
    Connect();
    EXPECT_TRUE(Connected());
    EXPECT_EQ(form->SerialPane->Caption().toStdString(), c.sn);
    EXPECT_EQ(form->VersionPane->Caption().toStdString(), c.version);
    EXPECT_EQ(form->SensorStateEdit->text().toStdString(), c.link);
    EXPECT_EQ(form->SetReaderCountButton->isVisible(), c.readers);
    // Both reboot buttons are enabled exactly when a serial number was received, whatever the
    // status code.
    EXPECT_EQ(form->RebootButton->isEnabled(), !c.sn.empty());
    EXPECT_EQ(form->PowerResetButton->isEnabled(), !c.sn.empty());
    if (c.link == "Нет связи") {
        EXPECT_EQ(form->SensorStateEdit->palette().color(QPalette::Base), QColor(255, 0, 0));
    }
    if (c.box.empty()) {
        EXPECT_TRUE(boxes.seen().empty());
    } else {
        ASSERT_EQ(boxes.seen().size(), 1u);
        EXPECT_EQ(boxes.seen()[0].text.toStdString(), c.box);
    }
    if (c.logLine.empty()) {
        EXPECT_EQ(LogText(), "");
    } else {
        EXPECT_EQ(LogText().toStdString(), c.logLine == "WEB" ? "Ошибка подключения к WEB сервису " + address : c.logLine);
    }
    ExpectNoSecretShown();
}

// kBasic asks for the same login and password the form holds (admin is its default), so the
// challenge succeeds. kDigestWrong asks for another password, so the form's answer is refused.
const nlohmann::json kBasic = {{"scheme", "Basic"}, {"user", "admin"}, {"password", "web-secret"}};
const nlohmann::json kDigestWrong = {{"scheme", "Digest"}, {"user", "admin"}, {"password", "other"}};

// Rules shown by the rows. Reader controls appear only for versions exactly 1.0.9, 1.0.10 and
// 1.0.11; a trailing space hides them. Versions 1.0.5 to 1.0.7 raise the outdated-firmware box. A
// missing link flag reads as no link, and a missing serial leaves the state unknown. A gzip body
// is decoded. A 404 with an object still fills the serial but logs an auth error. Status 500, a
// scalar body or a timeout log the web error.
INSTANTIATE_TEST_SUITE_P(
    Table, RestAnswers,
    ::testing::Values(
        RestCase{"full", {{"status", 200}, {"body", kSystemOk}}, nullptr, "A1", "1.0.10", "На связи", true, "", ""},
        RestCase{"v1_0_9", {{"status", 200}, {"body", R"({"sn":"B","version":"1.0.9","isT81BioReaderConnected":true})"}},
                 nullptr, "B", "1.0.9", "На связи", true, "", ""},
        RestCase{"v1_0_11", {{"status", 200}, {"body", R"({"sn":"B","version":"1.0.11"})"}}, nullptr, "B", "1.0.11",
                 "Нет связи", true, "", ""},
        RestCase{"v1_0_8", {{"status", 200}, {"body", R"({"sn":"B","version":"1.0.8","isT81BioReaderConnected":true})"}},
                 nullptr, "B", "1.0.8", "На связи", false, "", ""},
        RestCase{"v1_0_12", {{"status", 200}, {"body", R"({"sn":"B","version":"1.0.12","isT81BioReaderConnected":true})"}},
                 nullptr, "B", "1.0.12", "На связи", false, "", ""},
        RestCase{"v1_0_9_blank", {{"status", 200}, {"body", R"({"sn":"B","version":"1.0.9 ","isT81BioReaderConnected":true})"}},
                 nullptr, "B", "1.0.9 ", "На связи", false, "", ""},
        RestCase{"v1_0_6_outdated", {{"status", 200}, {"body", R"({"sn":"C","version":"1.0.6","isT81BioReaderConnected":false})"}},
                 nullptr, "C", "1.0.6", "Нет связи", false,
                 "Устраревшая прошивка модуля. Обратитесь к производителю для ее обновления", ""},
        RestCase{"v1_0_5_outdated", {{"status", 200}, {"body", R"({"sn":"C","version":"1.0.5","isT81BioReaderConnected":true})"}},
                 nullptr, "C", "1.0.5", "На связи", false,
                 "Устраревшая прошивка модуля. Обратитесь к производителю для ее обновления", ""},
        RestCase{"v1_0_7_outdated", {{"status", 200}, {"body", R"({"sn":"C","version":"1.0.7","isT81BioReaderConnected":true})"}},
                 nullptr, "C", "1.0.7", "На связи", false,
                 "Устраревшая прошивка модуля. Обратитесь к производителю для ее обновления", ""},
        RestCase{"no_sn", {{"status", 200}, {"body", R"({"version":"1.0.10"})"}}, nullptr, "", "1.0.10", "Неизвестно",
                 true, "", ""},
        RestCase{"not_json", {{"status", 200}, {"body", "<html>starting</html>"}}, nullptr, "", "", "Неизвестно", false,
                 "", ""},
        RestCase{"gzip", {{"status", 200}, {"body", kSystemOk}, {"gzip", true}}, nullptr, "A1", "1.0.10", "На связи",
                 true, "", ""},
        RestCase{"challenge_answered", {{"status", 200}, {"body", kSystemOk}}, kBasic, "A1", "1.0.10", "На связи", true,
                 "", ""},
        RestCase{"challenge_refused", {{"status", 200}, {"body", kSystemOk}}, kDigestWrong, "", "", "Неизвестно",
                 false, "", "Ошибка авторизации WEB сервиса"},
        RestCase{"not_found_with_object", {{"status", 404}, {"body", R"({"sn":"N4"})"}}, nullptr, "N4", "", "Нет связи",
                 false, "", "Ошибка авторизации WEB сервиса"},
        RestCase{"server_error", {{"status", 500}, {"body", kSystemOk}}, nullptr, "", "", "Неизвестно", false, "", "WEB"},
        RestCase{"scalar", {{"status", 200}, {"body", "42"}}, nullptr, "", "", "Неизвестно", false, "", "WEB"},
        RestCase{"time_out", {{"status", 200}, {"body", kSystemOk}, {"delay", 30.0}}, nullptr, "", "", "Неизвестно",
                 false, "", "WEB"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ModuleWindow, LostSensorPaintedRedThenWhiteAgain) {
    // This answer has no link flag, so the state becomes "Нет связи" with a red background. The
    // later connect must repaint it white, not keep the red.
    rest->Route("GET /api/v1/System", {{"status", 200}, {"body", R"({"sn":"A1","version":"1.0.8"})"}});
    Connect();
    EXPECT_EQ(form->SensorStateEdit->text(), "Нет связи");
    EXPECT_EQ(form->SensorStateEdit->palette().color(QPalette::Base), QColor(255, 0, 0));
    rest->Route("GET /api/v1/System", {{"status", 200}, {"body", kSystemOk}});
    Connect();
    EXPECT_EQ(form->SensorStateEdit->text(), "На связи");
    EXPECT_EQ(form->SensorStateEdit->palette().color(QPalette::Base), QColor(Qt::white));
}

// The first connect stores a line beginning with the address and a space. A repeat connect leaves
// the store byte for byte unchanged, so the line is not duplicated.
TEST_F(ModuleWindow, HostKeysFirstStoredThenCheckedChangedRefused) {
    const std::string store = biomodule::SshHostKeyStorePath();
    Connect();
    ASSERT_TRUE(Connected());
    const std::string stored = ReadFile(store);
    ASSERT_NE(stored.find(address + " "), std::string::npos);
    Connect();
    EXPECT_TRUE(Connected());
    EXPECT_EQ(ReadFile(store), stored);

    // Same address, another module: refused before any password goes out.
    form->DisconnectAll();
    sshd->Stop();
    // The same address now answers with a different host key. The form must refuse it before
    // authenticating: the log names the mismatch and the store path, the store is unchanged, and
    // the sshd log shows no root password prompt.
    auto other = std::make_unique<ModuleSshd>(address, kRootPassword, /*hostKey=*/1);
    other->Start();
    Connect();
    EXPECT_FALSE(Connected());
    const QString log = LogText();
    EXPECT_TRUE(log.contains(QString::fromStdString("Ошибка подключения к " + address)));
    EXPECT_TRUE(log.contains("не совпадает с сохранённым")) << log.toStdString();
    EXPECT_TRUE(log.contains(QString::fromStdString(store)));
    EXPECT_EQ(ReadFile(store), stored);
    EXPECT_TRUE(other->Commands().empty());
    // The short pause gives the sshd time to record any late activity before Stop returns its log.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(other->Stop().find("password for root"), std::string::npos);
}

// The new server presents a different certificate, so no request reaches it at all. The form logs
// a certificate line and the web-service error and leaves the serial empty.
TEST_F(ModuleWindow, ChangedCertificateIsRefusedWithAClearLine) {
    Connect();
    ASSERT_EQ(RestRequests("GET /api/v1/System").size(), 1u);
    rest->Stop();
    rest = std::make_unique<ModuleRestStub>(address, /*certificate=*/1);
    rest->Route("GET /api/v1/System", {{"status", 200}, {"body", kSystemOk}});
    rest->Start();
    Connect();
    EXPECT_TRUE(rest->Requests().empty());
    EXPECT_TRUE(LogText().contains("Сертификат HTTPS модуля")) << LogText().toStdString();
    EXPECT_TRUE(LogText().contains(QString::fromStdString("Ошибка подключения к WEB сервису " + address)));
    EXPECT_EQ(form->SerialPane->Caption(), "");
}

// Each case fails before any exec command runs: a wrong password, an empty password, and an
// address where nothing listens. The loop restores the password and the address after each case so
// the next case starts from the working setup.
TEST_F(ModuleWindow, LoginFailuresLeaveTheWindowDisconnected) {
    struct {
        const char* name;
        std::function<void()> arrange;
    } cases[] = {
        {"wrong root password", [] { setenv("KORVESTA_MODULE_ROOT_PASSWORD", "wrong", 1); }},
        {"no root password", [] { setenv("KORVESTA_MODULE_ROOT_PASSWORD", "", 1); }},
        {"nobody there", [this] { form->ModuleIpEdit->SetText(QString::fromStdString(NextModuleAddress())); }},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        Connect();
        EXPECT_FALSE(Connected());
        // The address is read after arrange, so in the nobody-there case the expected line names
        // the unused address.
        EXPECT_TRUE(LogText().contains("Ошибка подключения к " + form->ModuleIpEdit->Text()));
        EXPECT_TRUE(sshd->Commands().empty());
        setenv("KORVESTA_MODULE_ROOT_PASSWORD", kRootPassword, 1);
        form->ModuleIpEdit->SetText(QString::fromStdString(address));
    }
    EXPECT_TRUE(boxes.seen().empty());
    // Failures must go only to the log, with no boxes, and the wrong password text must never be
    // logged.
    EXPECT_FALSE(LogText().contains("wrong"));
}

TEST_F(ModuleWindow, SlowFirewallNeverHoldsUpTheConnect) {
    struct {
        const char* name;
        double allowSec, enableSec;
    } cases[] = {{"enable takes 20 s", 0, 20}, {"enable takes 60 s", 0, 60}, {"both slow", 25, 60}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The last argument delays that answer by the given seconds. Because the firewall lines go
        // out without waiting, even a 60 s delay must not slow the connect.
        sshd->Answer("ufw allow ssh", "Rules updated\n", 0, false, c.allowSec);
        sshd->Answer("ufw --force enable", "Firewall is active\n", 0, false, c.enableSec);
        const auto t0 = std::chrono::steady_clock::now();
        Connect();
        // Every row's firewall takes 20 s or more: a connect that waited for
        // it cannot pass, a slow one that did not stays well inside.
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10)) << "waited for the firewall";
        EXPECT_TRUE(Connected());
        EXPECT_TRUE(boxes.seen().empty());
        EXPECT_EQ(form->SerialPane->Caption(), "A1");
    }
}

// Name and description as a screen reader gets them through Qt's accessibility.
std::pair<QString, QString> Accessible(QWidget* w) {
    QAccessibleInterface* i = QAccessible::queryAccessibleInterface(w);
    // A widget without an accessibility interface yields an empty pair, so the comparisons fail
    // instead of dereferencing null.
    if (!i) return {};
    return {i->text(QAccessible::Name), i->text(QAccessible::Description)};
}

// Buttons and fields that show the same caption must expose accessible names that start with that
// caption yet differ. The set insert returns false on a repeat, which reports the duplicate.
TEST_F(ModuleWindow, ControlsWithTheSameCaptionHaveDistinctAccessibleNames) {
    struct {
        QWidget* control;
        const char* caption; // what the window shows
    } same[] = {
        {form->SetNetSettingsButton, "Задать настройки"}, {form->SetWebLoginButton, "Задать настройки"},
        {form->SetReaderCountButton, "Задать настройки"}, {form->ModuleIpEdit, "IP адрес"},
        {form->ServerIpEdit, "IP адрес"},                 {form->ModuleLoginEdit, "Логин"},
        {form->ServerLoginEdit, "Логин"},                 {form->ModulePasswordEdit, "Пароль"},
        {form->ServerPasswordEdit, "Пароль"},
    };
    std::set<QString> names;
    for (const auto& c : same) {
        const auto [name, description] = Accessible(c.control);
        SCOPED_TRACE(c.control->objectName().toStdString());
        EXPECT_TRUE(name.startsWith(QString::fromUtf8(c.caption))) << name.toStdString();
        EXPECT_TRUE(names.insert(name).second) << "twice: " << name.toStdString();
    }
}

// The accessible name stays a fixed label and the description carries the state. Before connect
// only the state glyph has a description; after a connect whose sensor is unlinked, each pane
// describes its value and the sensor field states the alarm.
TEST_F(ModuleWindow, StatusPanesKeepTheirLabelAndStatesAreSaidInWords) {
    struct Want {
        QWidget* control;
        const char* name;
        const char* before; // description while disconnected
        const char* after;  // after a connect to a module whose sensor is not linked
    } wants[] = {
        {form->SerialPane, "Серийный номер", "", "A1"},
        {form->VersionPane, "Версия", "", "1.0.10"},
        {form->ChipPane, "Чип", "", "RTL8211E"},
        {form->StateGlyphStatus, "Состояние", "Модуль не подключен", "Модуль подключен"},
        {form->SensorStateEdit, "Состояние связи с биометрическим сенсором", "",
         "Тревога: нет связи с биометрическим сенсором"},
    };
    for (const auto& w : wants) {
        SCOPED_TRACE(w.name);
        EXPECT_EQ(Accessible(w.control), std::make_pair(QString::fromUtf8(w.name), QString::fromUtf8(w.before)));
    }
    rest->Route("GET /api/v1/System",
                {{"status", 200}, {"body", R"({"version":"1.0.10","sn":"A1","isT81BioReaderConnected":false})"}});
    Connect();
    ASSERT_TRUE(Connected());
    for (const auto& w : wants) {
        SCOPED_TRACE(w.name);
        EXPECT_EQ(Accessible(w.control), std::make_pair(QString::fromUtf8(w.name), QString::fromUtf8(w.after)));
    }
    EXPECT_EQ(form->SensorStateEdit->text(), "Нет связи");
    // A power reset disconnects, which restores the glyph's "not connected" description and
    // empties the serial pane's description.
    form->PowerResetButton->click();
    EXPECT_EQ(Accessible(form->StateGlyphStatus).second, "Модуль не подключен");
    EXPECT_EQ(Accessible(form->SerialPane), std::make_pair(QString("Серийный номер"), QString()));
}

TEST_F(ModuleWindow, OversizedSystemAnswerIsDroppedWithALogLine) {
    // The server is asked for 2048 repeats of a 1024-byte body, 2097152 bytes in all, twice the
    // 1048576-byte limit named in the log. The answer is dropped: the serial stays empty and
    // reboot stays disabled, but the SSH side remains connected.
    rest->Route("GET /api/v1/System", {{"status", 200}, {"body", std::string(1024, '[')}, {"body_repeat", 2048}});
    Connect();
    EXPECT_TRUE(Connected());
    EXPECT_TRUE(LogText().contains("длиннее 1048576 байт: ответ отброшен")) << LogText().toStdString();
    EXPECT_TRUE(LogText().contains("Ошибка подключения к WEB сервису " + QString::fromStdString(address)));
    EXPECT_EQ(form->SerialPane->Caption(), "");
    EXPECT_FALSE(form->RebootButton->isEnabled());
}

TEST_F(ModuleWindow, ModuleWithDsaHostKeysAloneIsNamedInTheLog) {
    sshd->Stop();
    // A server offering only a DSA host key is refused before any command. The log names the key
    // type, and no box appears.
    sshd = std::make_unique<ModuleSshd>(address, kRootPassword, kDsaHostKey);
    sshd->Start();
    Connect();
    EXPECT_FALSE(Connected());
    EXPECT_TRUE(LogText().contains("только ключ SSH типа DSA (ssh-dss)")) << LogText().toStdString();
    EXPECT_TRUE(LogText().contains("Ошибка подключения к " + QString::fromStdString(address)));
    EXPECT_TRUE(sshd->Commands().empty());
    EXPECT_TRUE(boxes.seen().empty());
}

TEST_F(ModuleWindow, PasswordNotTakenFromASettingsFileOthersCanRead) {
    // With the environment variable gone, the settings file is the only password source, and a
    // mode of 0644 makes the form refuse it. No password reaches the sshd until the mode is 600.
    // The file is removed afterwards so later tests do not pick it up.
    unsetenv("KORVESTA_MODULE_ROOT_PASSWORD");
    const std::string conf = biomodule::SettingsFilePath();
    WriteFile(conf, std::string("ModuleRootPassword=") + kRootPassword + "\n");
    ::chmod(conf.c_str(), 0644);
    Connect();
    EXPECT_FALSE(Connected());
    EXPECT_TRUE(LogText().contains("chmod 600"));
    EXPECT_EQ(sshd->Log().find("password for root"), std::string::npos);
    ::chmod(conf.c_str(), 0600);
    Connect();
    EXPECT_TRUE(Connected());
    ExpectNoSecretShown();
    std::remove(conf.c_str());
}

TEST_F(ModuleWindow, BadModuleAddressSendsNothing) {
    // Each bad address is refused with a box before any traffic: a part over 255, five parts,
    // three parts, trailing shell syntax, and a leading zero. That gives five boxes, no commands
    // and no requests.
    for (const char* bad : {"10.0.0.256", "127.0.0.1.5", "1.2.3", "127.0.0.1;id", "010.0.0.1"}) {
        form->ModuleIpEdit->SetText(bad);
        boxes.answerNext(Answer::Press("OK"));
        Connect();
        EXPECT_FALSE(Connected()) << bad;
    }
    EXPECT_EQ(boxes.seen().size(), 5u);
    EXPECT_TRUE(sshd->Commands().empty());
    EXPECT_TRUE(rest->Requests().empty());
}

TEST_F(ModuleWindow, NetworkSettingsWrittenByteExactThenReboot) {
    Connect();
    ASSERT_TRUE(Connected());
    form->NewIpEdit->SetText("10.0.0.151");
    form->NewMaskEdit->SetText("255.255.0.0");
    form->NewGatewayEdit->SetText("10.0.0.254");
    boxes.answerNext(Answer::Press("OK"));
    Click(form->SetNetSettingsButton);
    ASSERT_EQ(boxes.seen().size(), 1u);
    EXPECT_EQ(boxes.seen()[0].text, "Настройки изменены, модуль перезагружен");
    // The uploaded file equals MakeInterfacesText's output byte for byte. No temporary
    // ".interfaces.kvnew" is left behind, the reboot is sent, and the IP field takes the new
    // address while the window disconnects.
    EXPECT_EQ(ReadFile(sshd->NetworkPath("interfaces")),
              "auto lo\r\niface lo inet loopback\r\niface eth0 inet manual\r\niface eth1 inet manual\r\n\r\n"
              "auto br0\r\niface br0 inet static\r\n  bridge_ports eth0 eth1\r\n  bridge_stp off\r\n"
              "  bridge_waitport 0\r\n  bridge_fd 0\r\n  address 10.0.0.151\r\n  netmask 255.255.0.0\r\n"
              "  gateway 10.0.0.254\r\n  dns-nameservers 10.0.0.254\r\n");
    EXPECT_FALSE(FileExists(sshd->NetworkPath(".interfaces.kvnew")));
    EXPECT_EQ(sshd->Commands().back(), "sudo reboot");
    EXPECT_EQ(form->ModuleIpEdit->Text(), "10.0.0.151");
    EXPECT_FALSE(Connected());
}

TEST_F(ModuleWindow, FailedUploadKeepsTheOldFileAndSaysSo) {
    sshd->Stop();
    sshd = std::make_unique<ModuleSshd>(address, kRootPassword);
    sshd->Answer(kPhy, kPhyE);
    // The network directory is read-only, so the upload fails. The box must say the module file is
    // unchanged, no reboot follows (the last command is still the env read), and the IP field
    // keeps the old address.
    sshd->readOnlyNetwork = true;
    sshd->Start();
    const std::string before = ReadFile(sshd->NetworkPath("interfaces"));
    Connect();
    ASSERT_TRUE(Connected());
    boxes.answerNext(Answer::Press("OK"));
    Click(form->SetNetSettingsButton);
    ASSERT_EQ(boxes.seen().size(), 1u);
    EXPECT_TRUE(boxes.seen()[0].text.contains("файл на модуле не изменён")) << boxes.seen()[0].text.toStdString();
    EXPECT_EQ(ReadFile(sshd->NetworkPath("interfaces")), before);
    EXPECT_EQ(sshd->Commands().back(), kEnv); // no reboot
    EXPECT_EQ(form->ModuleIpEdit->Text().toStdString(), address);
}

TEST_F(ModuleWindow, SudoPromptOfABackgroundCommandGetsTheRootPassword) {
    // Here "ufw --force enable" prints a sudo prompt on stderr and waits to read. Every other
    // command answers with empty output.
    sshd->SetScenario({{"commands",
                        {{kPhy, {{"out", kPhyE}}},
                         {"ufw --force enable", {{"err", "[sudo] password for root: "}, {"read", true}}}}},
                       {"default", {{"out", ""}}}});
    Connect();
    EXPECT_TRUE(Connected());
    // The prompt arrives after the connect; the window's shell timer answers it.
    const std::string firewall = "ufw default allow routed\nufw allow ssh\nufw --force enable\n";
    // The firewall lines go out with LF endings, while the password reply ends in CR LF. The
    // password goes through the shell input, never as an exec command.
    const std::string want = firewall + kRootPassword + "\r\n";
    EXPECT_TRUE(PumpUntil([&] { return sshd->ShellInput().size() >= want.size(); }));
    EXPECT_EQ(sshd->ShellInput(), want);
    EXPECT_EQ(sshd->Commands(), (std::vector<std::string>{kPhy, kEnv}));
    ExpectNoSecretShown();
}

TEST_F(ModuleWindow, BadNetworkSettingsUploadNothing) {
    Connect();
    ASSERT_TRUE(Connected());
    const std::string before = ReadFile(sshd->NetworkPath("interfaces"));
    const size_t commands = sshd->Commands().size();
    struct {
        // Rows: an address over 255, a three-part mask, a gateway carrying a newline and an extra
        // line, a leading-zero gateway, and an empty address. Each gets its own box, nothing is
        // uploaded, no command runs, and the window stays connected.
        const char *addr, *mask, *gw;
    } cases[] = {{"10.0.0.256", "255.255.255.0", "10.0.0.1"},
                 {"10.0.0.151", "255.255.0", "10.0.0.1"},
                 {"10.0.0.151", "255.255.255.0", "10.0.0.1\n  up reboot"},
                 {"10.0.0.151", "255.255.255.0", "010.0.0.1"},
                 {"", "255.255.255.0", "10.0.0.1"}};
    for (auto& c : cases) {
        form->NewIpEdit->SetText(c.addr);
        form->NewMaskEdit->SetText(c.mask);
        form->NewGatewayEdit->SetText(c.gw);
        boxes.answerNext(Answer::Press("OK"));
        Click(form->SetNetSettingsButton);
    }
    ASSERT_EQ(boxes.seen().size(), 5u);
    EXPECT_TRUE(boxes.seen()[0].text.startsWith("Неверный новый IP адрес"));
    EXPECT_TRUE(boxes.seen()[1].text.startsWith("Неверная маска"));
    EXPECT_TRUE(boxes.seen()[2].text.startsWith("Неверный шлюз"));
    // The leading-zero case shows the exact wording: the field name, a colon and the text as
    // typed.
    EXPECT_EQ(boxes.seen()[3].text, "Неверный шлюз: 010.0.0.1");
    EXPECT_EQ(ReadFile(sshd->NetworkPath("interfaces")), before);
    EXPECT_EQ(sshd->Commands().size(), commands);
    EXPECT_TRUE(Connected());
    EXPECT_EQ(form->ModuleIpEdit->Text().toStdString(), address);
}

TEST_F(ModuleWindow, WebLoginAndPasswordPatch) {
    struct {
        const char* name;
        nlohmann::json answer;
        bool copied;
        std::string log;
    } cases[] = {
        {"ok", {{"status", 200}, {"body", "{}"}}, true, ""},
        {"unauthorised", {{"status", 401}, {"body", ""}}, true, "Ошибка авторизации WEB сервиса"},
        {"server error", {{"status", 500}, {"body", ""}}, false, "Ошибка при смене данных"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        rest->Route("PATCH /api/v1/Configuration", c.answer);
        // The module fields are reset on every pass because a successful earlier case copied the
        // new login and password into them.
        form->ModuleLoginEdit->setText("admin");
        form->ModulePasswordEdit->setText("web-secret");
        Connect();
        ASSERT_TRUE(Connected());
        const size_t before = RestRequests("PATCH /api/v1/Configuration").size();
        form->NewLoginEdit->setText("опер\"ator\\");
        form->NewPasswordEdit->setText("new-secret\tП");
        Click(form->SetWebLoginButton);
        auto patches = RestRequests("PATCH /api/v1/Configuration");
        ASSERT_EQ(patches.size(), before + 1);
        // The quote and backslash in the login and the tab in the password are escaped, while
        // Cyrillic stays raw UTF-8, as MakeReplacePatch does.
        EXPECT_EQ(patches.back().body,
                  "[{\"value\": \"опер\\\"ator\\\\\",\"path\": \"/UserName\",\"op\": \"replace\"},"
                  "{\"value\": \"new-secret\\tП\",\"path\": \"/UserPassword\",\"op\": \"replace\"}]");
        EXPECT_EQ(patches.back().Header("Content-Type").rfind("application/json", 0), 0u);
        EXPECT_EQ(LogText().toStdString(), c.log);
        // On 200, and also on 401, the new credentials are copied into the module fields and the
        // window disconnects. Only 500 keeps the old ones and stays connected; that is why each
        // case connects again.
        EXPECT_EQ(form->ModuleLoginEdit->text() == form->NewLoginEdit->text(), c.copied);
        EXPECT_EQ(form->ModulePasswordEdit->text() == form->NewPasswordEdit->text(), c.copied);
        EXPECT_EQ(Connected(), !c.copied);
        ExpectNoSecretShown();
    }
}

TEST_F(ModuleWindow, ReaderCountPatchKeepsTheConnection) {
    rest->Route("PATCH /api/v1/Configuration", {{"status", 200}, {"body", "{}"}});
    Connect();
    ASSERT_TRUE(form->SetReaderCountButton->isVisible());
    form->TwoReadersRadioButton->setChecked(true);
    Click(form->SetReaderCountButton);
    form->OneReaderRadioButton->setChecked(true);
    Click(form->SetReaderCountButton);
    auto patches = RestRequests("PATCH /api/v1/Configuration");
    ASSERT_EQ(patches.size(), 2u);
    EXPECT_EQ(patches[0].body, R"([{"value": "2","path": "/BiometricReadersConnected","op": "replace"}])");
    EXPECT_EQ(patches[1].body, R"([{"value": "1","path": "/BiometricReadersConnected","op": "replace"}])");
    // The log equals "Успешно" exactly after two successes, so each reader-count result replaces
    // the log instead of adding to it. The 503 case then leaves only the error line.
    EXPECT_EQ(LogText(), "Успешно");
    EXPECT_TRUE(Connected());
    rest->Route("PATCH /api/v1/Configuration", {{"status", 503}, {"body", ""}});
    Click(form->SetReaderCountButton);
    EXPECT_EQ(LogText(), "Ошибка при смене данных");
    EXPECT_TRUE(Connected());
}

TEST_F(ModuleWindow, RestRebootEndsDisconnectedAnsweredOrNot) {
    // The 800 ms timeout is shorter than the 2 s delay row, so one reboot request goes unanswered
    // in time. Both rows must end disconnected with no log line and no box.
    ModuleTimings().restRebootTimeoutMs = 800;
    for (double delay : {0.0, 2.0}) {
        SCOPED_TRACE(delay);
        rest->Route("POST /api/v1/System/Reboot", {{"status", 200}, {"body", ""}, {"delay", delay}});
        Connect();
        ASSERT_TRUE(form->RebootButton->isEnabled());
        Click(form->RebootButton);
        EXPECT_FALSE(Connected());
        EXPECT_EQ(LogText(), "");
        EXPECT_TRUE(boxes.seen().empty());
    }
    auto reboots = RestRequests("POST /api/v1/System/Reboot");
    ASSERT_EQ(reboots.size(), 2u);
    // The reboot request carries the JSON body true with a JSON content type.
    EXPECT_EQ(reboots[0].body, "true");
    EXPECT_EQ(reboots[0].Header("Content-Type").rfind("application/json", 0), 0u);
}

TEST_F(ModuleWindow, ShellRebootSendsSudoReboot) {
    Connect();
    ASSERT_TRUE(form->PowerResetButton->isEnabled());
    // Unlike a connect, a power reset keeps the log, which this marker line proves.
    form->LogMemo->Add("kept");
    Click(form->PowerResetButton);
    // Sent without waiting, so on the shell, right before the connections close.
    EXPECT_TRUE(PumpUntil([&] { return sshd->ShellLines().size() >= 4; }));
    EXPECT_EQ(sshd->ShellLines(), (std::vector<std::string>{"ufw default allow routed", "ufw allow ssh",
                                                            "ufw --force enable", "sudo reboot"}));
    EXPECT_FALSE(Connected());
    EXPECT_TRUE(LogText().contains("kept"));
}

TEST_F(ModuleWindow, GridRowsAddedOrUpdatedAndDoubleClickTakesTheAddress) {
    // The row count of 3 is the header row plus two data rows. Adding a row with an existing
    // address updates that row, and empty fields leave stored cells as they were, so the input
    // name survives the version update.
    form->AddModuleRow({"10.0.0.7", "", "Вход 1"});
    form->ModuleGrid->SetCheckBoxState(0, 1, true);
    form->AddModuleRow({"10.0.0.8", "1.0.10", ""});
    EXPECT_EQ(form->ModuleGrid->RowCount(), 3);
    EXPECT_FALSE(form->ModuleGrid->GetCheckBoxState(0, 1)); // a new row unchecks every row
    form->AddModuleRow({"10.0.0.7", "1.0.9", ""});
    EXPECT_EQ(form->ModuleGrid->RowCount(), 3);
    EXPECT_EQ(form->ModuleGrid->Cells(2, 1), "Вход 1");
    EXPECT_EQ(form->ModuleGrid->Cells(3, 1), "1.0.9");
    Click(form->CheckAllButton);
    EXPECT_TRUE(form->ModuleGrid->GetCheckBoxState(0, 2));
    Click(form->UncheckAllButton);
    EXPECT_FALSE(form->ModuleGrid->GetCheckBoxState(0, 2));
    // No data row current (the header row): nothing happens.
    form->ModuleGrid->setCurrentCell(-1, -1);
    form->ModuleGridDblClick();
    EXPECT_EQ(form->ModuleIpEdit->Text().toStdString(), address);
    form->ModuleGrid->SetRow(2);
    form->ModuleGridDblClick();
    EXPECT_EQ(form->ModuleIpEdit->Text(), "10.0.0.8");
}

TEST_F(ModuleWindow, VideoLinkOpensOnlyWebAddresses) {
    const std::string opened = tmp / "opened.txt";
    // Opened URLs are recorded in the file named by this variable, so the test can see what was
    // handed to the desktop.
    setenv("KV_DESKTOP_OPEN_LOG", opened.c_str(), 1);
    for (const char* url : {"file:///etc/passwd", "https://video.example/t64"}) {
        setenv("KORVESTA_VIDEO_INSTRUCTION_URL", url, 1);
        // A new form is built for each URL after the variable is set. The file URL is refused with
        // a log line naming VideoInstructionUrl, and only the https address reaches the opened-URL
        // file.
        TModuleForm f;
        Click(f.VideoInstructionLink);
        const bool web = std::string(url).rfind("https", 0) == 0;
        EXPECT_EQ(f.LogMemo->Text().contains("VideoInstructionUrl"), !web) << url;
    }
    EXPECT_EQ(ReadFile(opened), "https://video.example/t64\n");
    unsetenv("KV_DESKTOP_OPEN_LOG");
    unsetenv("KORVESTA_VIDEO_INSTRUCTION_URL");
}

} // namespace
