// What the module tool writes to a module, reads from it and from its own
// settings file: byte-exact texts, strict addresses, the system answer.
#include "DomatApi.h"
#include "ModulePeers.h"
#include "ModuleSettings.h"
#include "ModuleTexts.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>

namespace texts_test {

using namespace biomodule;

// The fifteen expected lines are fixed text ending in CRLF, with a blank line before the bridge
// block and two-space indentation inside it. Only the address, the netmask and the gateway vary,
// and the gateway is written twice: once as the gateway and once as the name server. Any change in
// line ending, indentation or line order in the generator fails this byte comparison.
TEST(InterfacesText, FifteenCrLfLinesByteExact) {
    const std::string want =
        "auto lo\r\n"
        "iface lo inet loopback\r\n"
        "iface eth0 inet manual\r\n"
        "iface eth1 inet manual\r\n"
        "\r\n"
        "auto br0\r\n"
        "iface br0 inet static\r\n"
        "  bridge_ports eth0 eth1\r\n"
        "  bridge_stp off\r\n"
        "  bridge_waitport 0\r\n"
        "  bridge_fd 0\r\n"
        "  address 10.0.0.151\r\n"
        "  netmask 255.255.0.0\r\n"
        "  gateway 10.0.0.254\r\n"
        "  dns-nameservers 10.0.0.254\r\n";
    EXPECT_EQ(MakeInterfacesText("10.0.0.151", "255.255.0.0", "10.0.0.254"), want);
}

// One table row. Each ops pair holds the value first and the JSON path second, which is the same
// order as the value, path, op keys in the expected body text.
struct PatchCase {
    std::vector<std::pair<std::string, std::string>> ops;
    std::string body;
};

class ReplacePatch : public ::testing::TestWithParam<PatchCase> {};

// The exact-text comparison fixes the layout: a space after each colon, none after commas, and
// keys in value, path, op order. Parsing the body back then checks the escaping independently,
// because each value must read back equal to the raw string that went in.
TEST_P(ReplacePatch, BodyByteForByte) {
    const auto& c = GetParam();
    const std::string body = MakeReplacePatch(c.ops);
    EXPECT_EQ(body, c.body);
    // And it stays one valid JSON Patch array whose values read back as given.
    auto j = nlohmann::json::parse(body);
    ASSERT_TRUE(j.is_array());
    // Equal sizes guard against operations being merged or dropped, so the index below pairs each
    // parsed element with its own input pair.
    ASSERT_EQ(j.size(), c.ops.size());
    for (size_t i = 0; i < c.ops.size(); ++i) {
        EXPECT_EQ(j[i]["value"], c.ops[i].first);
        EXPECT_EQ(j[i]["path"], c.ops[i].second);
        EXPECT_EQ(j[i]["op"], "replace");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Bodies, ReplacePatch,
    ::testing::Values(
        PatchCase{{{"admin", "/UserName"}, {"secret", "/UserPassword"}},
                  R"([{"value": "admin","path": "/UserName","op": "replace"},{"value": "secret","path": "/UserPassword","op": "replace"}])"},
        PatchCase{{{"1", "/BiometricReadersConnected"}},
                  R"([{"value": "1","path": "/BiometricReadersConnected","op": "replace"}])"},
        PatchCase{{{"2", "/BiometricReadersConnected"}},
                  R"([{"value": "2","path": "/BiometricReadersConnected","op": "replace"}])"},
        PatchCase{{{"a\"b", "/UserName"}, {"c\\d", "/UserPassword"}},
                  R"([{"value": "a\"b","path": "/UserName","op": "replace"},{"value": "c\\d","path": "/UserPassword","op": "replace"}])"},
        PatchCase{{{"tab\there", "/UserName"}, {std::string("nl\ncr\r\x01\x1f", 9), "/UserPassword"}},
                  R"([{"value": "tab\there","path": "/UserName","op": "replace"},{"value": "nl\ncr\r\u0001\u001f\u0000","path": "/UserPassword","op": "replace"}])"},
        PatchCase{{{"оператор", "/UserName"}, {"пароль\"1", "/UserPassword"}},
                  "[{\"value\": \"оператор\",\"path\": \"/UserName\",\"op\": \"replace\"},"
                  "{\"value\": \"пароль\\\"1\",\"path\": \"/UserPassword\",\"op\": \"replace\"}]"},
        PatchCase{{{"", "/UserName"}, {"", "/UserPassword"}},
                  R"([{"value": "","path": "/UserName","op": "replace"},{"value": "","path": "/UserPassword","op": "replace"}])"}));

TEST(CanonicalIPv4, StrictDottedQuadOnly) {
    struct {
        const char* in;
        const char* out; // nullptr: refused
    } cases[] = {
        {"10.0.0.50", "10.0.0.50"},     {"10.000.000.050", nullptr}, {"255.255.255.255", "255.255.255.255"},
        {"0.0.0.0", "0.0.0.0"},         {"256.0.0.1", nullptr},           {"10.0.0", nullptr},
        {"10.0.0.1.", nullptr},         {"10.0.0.1.5", nullptr},          {" 10.0.0.1", nullptr},
        {"10.0.0.1 ", nullptr},         {"10.0.0.0001", nullptr},         {"0x0a.0.0.1", nullptr},
        {"10.0.0.-1", nullptr},         {"10..0.1", nullptr},             {"", nullptr},
        {"10.0.0.1;reboot", nullptr},   {"10.0.0.1\n", nullptr},          {"a.b.c.d", nullptr},
        {"+1.0.0.1", nullptr},          {"10.0.0.1/24", nullptr},
        // A leading zero reads as octal to some: refused; zeros only are 0.
        {"010.1.1.1", nullptr},         {"10.0.0.01", nullptr},           {"10.000.00.0", "10.0.0.0"},
    };
    for (const auto& c : cases) {
        auto got = CanonicalIPv4(c.in);
        if (c.out) {
            ASSERT_TRUE(got) << c.in;
            EXPECT_EQ(*got, c.out) << c.in;
        } else {
            // value_or prints whatever was wrongly accepted, so a failure shows the canonical text
            // that slipped through.
            EXPECT_FALSE(got) << c.in << " -> " << got.value_or("");
        }
    }
}

// PlainAbsolutePath trims surrounding whitespace, including the trailing CR/LF of command output,
// then requires a leading slash. It refuses shell metacharacters, quotes, spaces, a
// parent-directory part and a newline inside the path. Digits, dots, '-' and '+' inside a name are
// accepted, as the kernel-image row shows.
TEST(PlainAbsolutePath, TrimsAndRefusesShellSyntax) {
    struct {
        std::string in;
        const char* out;
    } cases[] = {
        {"/boot/dtb-5.10.110-rockchip64\n", "/boot/dtb-5.10.110-rockchip64"},
        {"  /boot/dtb\r\n", "/boot/dtb"},
        {"/usr/lib/linux-image-6.1.0+1", "/usr/lib/linux-image-6.1.0+1"},
        {"boot/dtb", nullptr},
        {"", nullptr},
        {"\n", nullptr},
        {"/boot/dtb; reboot", nullptr},
        {"/boot/$(id)", nullptr},
        {"/boot/dtb`x`", nullptr},
        {"/boot/a b", nullptr},
        {"/boot/../etc", nullptr},
        {"/boot/dtb\n/second", nullptr},
        {"/boot/'q'", nullptr},
    };
    for (const auto& c : cases) {
        auto got = PlainAbsolutePath(c.in);
        if (c.out) {
            ASSERT_TRUE(got) << c.in;
            EXPECT_EQ(*got, c.out);
        } else {
            EXPECT_FALSE(got) << c.in;
        }
    }
}

// SetAsJson fills a field only when its key is present with the expected JSON type: a numeric sn
// or a null version leaves "old" in place. Any object counts as Filled, even one with no usable
// key, and unknown keys are ignored. Strings, numbers and booleans at top level give Scalar.
// Non-JSON, empty text, arrays and null give Unchanged and touch nothing.
TEST(AnswSystem, FillingFromTheAnswerBody) {
    struct {
        std::string body;
        TAnsw_System::TFill fill;
        std::string sn, version;
        bool link;
    } cases[] = {
        {R"({"model":"T64","version":"1.0.10","sn":"A1","isT81BioReaderConnected":true,"extra":5})",
         TAnsw_System::TFill::Filled, "A1", "1.0.10", true},
        {R"({"version":"1.0.8"})", TAnsw_System::TFill::Filled, "old", "1.0.8", false},
        {R"({"sn":5,"version":null,"isT81BioReaderConnected":"true"})", TAnsw_System::TFill::Filled, "old", "old",
         false},
        {"<html>not json</html>", TAnsw_System::TFill::Unchanged, "old", "old", false},
        {"", TAnsw_System::TFill::Unchanged, "old", "old", false},
        {"[1,2]", TAnsw_System::TFill::Unchanged, "old", "old", false},
        {"null", TAnsw_System::TFill::Unchanged, "old", "old", false},
        {"\"text\"", TAnsw_System::TFill::Scalar, "old", "old", false},
        {"42", TAnsw_System::TFill::Scalar, "old", "old", false},
        {"true", TAnsw_System::TFill::Scalar, "old", "old", false},
    };
    for (const auto& c : cases) {
        // sn and version are preset to "old" so each row can tell an untouched field from an
        // overwritten one. The link flag keeps its default, and the false rows compare against
        // that default.
        TAnsw_System a;
        a.sn = "old";
        a.version = "old";
        EXPECT_EQ(a.SetAsJson(c.body), c.fill) << c.body;
        EXPECT_EQ(a.sn, c.sn) << c.body;
        EXPECT_EQ(a.version, c.version) << c.body;
        EXPECT_EQ(a.isT81BioReaderConnected, c.link) << c.body;
    }
}

// Each test gets a fresh temporary directory. TearDown clears both environment variables because
// LoadModuleSettingsFrom reads them, and a value set by one test would otherwise override the file
// in later tests.
class SettingsFile : public ::testing::Test {
protected:
    kvtest::TempDir dir;
    std::string path = dir / "Korvesta/KorvestaT64BioConfig.conf";
    // The mode is applied after writing because the loader decides whether to accept the password
    // from the file's permission bits.
    void Write(const std::string& text, mode_t mode) {
        kvtest::WriteFile(path, text);
        ::chmod(path.c_str(), mode);
    }
    void TearDown() override {
        unsetenv("KORVESTA_MODULE_ROOT_PASSWORD");
        unsetenv("KORVESTA_VIDEO_INSTRUCTION_URL");
    }
};

// Parsing rules this row pins down. Comment and blank lines are skipped, whitespace around key and
// value is trimmed, and a trailing CR is dropped. Only the first '=' splits the line, so the value
// "pa ss=1" keeps its inner space and '='. Unknown keys are ignored without a notice.
TEST_F(SettingsFile, PrivateFileGivesBothValues) {
    Write("# module tool\n\n ModuleRootPassword = pa ss=1\r\nVideoInstructionUrl= https://example.invalid/v \n"
          "Unknown=x\n",
          0600);
    auto s = LoadModuleSettingsFrom(path);
    EXPECT_EQ(s.ModuleRootPassword, "pa ss=1");
    EXPECT_EQ(s.VideoInstructionUrl, "https://example.invalid/v");
    EXPECT_TRUE(s.Notices.empty());
}

// A group- or other-readable mode (0640, 0604, 0644) drops only the password; the URL from the
// same file still loads. The notice must advise chmod 600 and must never echo the refused
// password.
TEST_F(SettingsFile, PasswordRefusedFromAFileOthersCanRead) {
    for (mode_t mode : {0640, 0604, 0644}) {
        Write("ModuleRootPassword=secret\nVideoInstructionUrl=http://h/v\n", mode);
        auto s = LoadModuleSettingsFrom(path);
        EXPECT_EQ(s.ModuleRootPassword, "") << std::oct << mode;
        EXPECT_EQ(s.VideoInstructionUrl, "http://h/v");
        ASSERT_FALSE(s.Notices.empty());
        std::string all;
        for (auto& n : s.Notices) all += n + "\n";
        EXPECT_NE(all.find("chmod 600"), std::string::npos);
        EXPECT_EQ(all.find("secret"), std::string::npos);
    }
}

// Environment values override the file. After the password variable is unset, a missing file
// leaves the password empty. The URL variable is still set, so exactly one notice is expected, and
// it names the password key.
TEST_F(SettingsFile, EnvironmentTakesPrecedenceAndMissingValueIsSaid) {
    Write("ModuleRootPassword=fromfile\n", 0600);
    setenv("KORVESTA_MODULE_ROOT_PASSWORD", "fromenv", 1);
    setenv("KORVESTA_VIDEO_INSTRUCTION_URL", "https://v/x", 1);
    auto s = LoadModuleSettingsFrom(path);
    EXPECT_EQ(s.ModuleRootPassword, "fromenv");
    EXPECT_EQ(s.VideoInstructionUrl, "https://v/x");
    unsetenv("KORVESTA_MODULE_ROOT_PASSWORD");
    auto none = LoadModuleSettingsFrom(dir / "missing.conf");
    EXPECT_EQ(none.ModuleRootPassword, "");
    ASSERT_EQ(none.Notices.size(), 1u);
    EXPECT_NE(none.Notices[0].find("ModuleRootPassword"), std::string::npos);
}

// Only http and https are accepted, with the scheme matched case-insensitively. A non-empty host
// must follow the "//" and the address may not contain spaces.
TEST(WebAddress, OnlyHttpAndHttps) {
    EXPECT_TRUE(IsWebAddress("https://video.example/t64"));
    EXPECT_TRUE(IsWebAddress("HTTP://video.example/"));
    EXPECT_FALSE(IsWebAddress("file:///etc/passwd"));
    EXPECT_FALSE(IsWebAddress("javascript:alert(1)"));
    EXPECT_FALSE(IsWebAddress("https://"));
    EXPECT_FALSE(IsWebAddress("https:///path"));
    EXPECT_FALSE(IsWebAddress("https://a b"));
    EXPECT_FALSE(IsWebAddress(""));
    EXPECT_FALSE(IsWebAddress("/usr/bin/xterm"));
}

} // namespace texts_test
