// The SSH layer against a real OpenSSH server: host keys, exec and shell
// channels, SFTP.
#include "PrivateNetMain.h"

#include "HostKeyStore.h"
#include "SftpClient.h"
#include "SshClient.h"
#include "SshShell.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

using namespace kvtest;

namespace {

constexpr const char* kRootPassword = "t64-root-Пароль";

class SshLayer : public ::testing::Test {
protected:
    void SetUp() override {
        KV_REQUIRE_PRIVATE_NET();
        address = NextModuleAddress();
        sshd = std::make_unique<ModuleSshd>(address, kRootPassword);
        sshd->Start();
    }
    void Login(kvssh::SshClient& c, kvssh::HostKeyStore& store, const std::string& password = kRootPassword) {
        c.HostName = address;
        c.User = "root";
        c.Password = password;
        c.KeyStorage = &store;
        c.OnServerKeyValidate = [&store, &c](const kvssh::HostKey& k, bool& accept) {
            accept = !store.Find(c.KeyName()) && store.Add(c.KeyName(), k);
        };
        c.Connect();
    }
    TempDir tmp;
    std::string address;
    std::unique_ptr<ModuleSshd> sshd;
};

} // namespace

TEST_F(SshLayer, HostKeysStoredOnFirstContactCheckedLater) {
    kvssh::HostKeyStore store(tmp / "keys/ssh-host-keys");
    struct Step {
        int hostKey;
        bool accepted;
    } steps[] = {{0, true}, {0, true}, {1, false}, {0, true}};
    std::string storedText;
    for (size_t i = 0; i < std::size(steps); ++i) {
        SCOPED_TRACE("step " + std::to_string(i));
        if (i > 0) {
            sshd = std::make_unique<ModuleSshd>(address, kRootPassword, steps[i].hostKey);
            sshd->Start();
        }
        kvssh::SshClient c;
        bool ok = true;
        try {
            Login(c, store);
        } catch (const kvssh::SshError&) {
            ok = false;
        }
        EXPECT_EQ(ok, steps[i].accepted);
        if (i == 0) storedText = ReadFile(store.Path());
        // Keys are only added: the store never changes after the first contact.
        EXPECT_EQ(ReadFile(store.Path()), storedText);
        c.Disconnect();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        std::string log = sshd->Stop();
        if (!steps[i].accepted) {
            // Refused before the login: no password went to that host.
            EXPECT_EQ(log.find("password for root"), std::string::npos) << log;
        } else {
            EXPECT_NE(log.find("Accepted password for root"), std::string::npos) << log;
        }
    }
    struct stat st {};
    ASSERT_EQ(::stat(store.Path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(storedText.rfind(address + " ssh-rsa ", 0), 0u) << storedText;
}

TEST_F(SshLayer, WrongPasswordIsRefused) {
    kvssh::HostKeyStore store(tmp / "ssh-host-keys");
    kvssh::SshClient c;
    EXPECT_THROW(Login(c, store, "wrong"), kvssh::SshError);
    EXPECT_FALSE(c.Connected());
}

TEST_F(SshLayer, UnreachableHostFailsWithinTheTimeout) {
    kvssh::HostKeyStore store(tmp / "ssh-host-keys");
    kvssh::SshClient c;
    c.HostName = NextModuleAddress(); // nobody listens there
    c.User = "root";
    c.Password = "x";
    c.KeyStorage = &store;
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_THROW(c.Connect(), kvssh::SshError);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(4));
}

TEST_F(SshLayer, SilentHostFailsAfterTheRealThreeSeconds) {
    // Takes the TCP connection, never says a word.
    const std::string silent = NextModuleAddress();
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(22);
    ::inet_pton(AF_INET, silent.c_str(), &sa.sin_addr);
    ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    ASSERT_EQ(::listen(s, 4), 0);
    kvssh::HostKeyStore store(tmp / "ssh-host-keys");
    kvssh::SshClient c;
    c.HostName = silent;
    c.User = "root";
    c.Password = "x";
    c.KeyStorage = &store;
    ASSERT_EQ(c.TimeoutSec, 3);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_THROW(c.Connect(), kvssh::SshError);
    auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(took, std::chrono::milliseconds(2500));
    EXPECT_LT(took, std::chrono::milliseconds(5000));
    ::close(s);
}

TEST_F(SshLayer, CommandsInOrderOutputsByteExact) {
    sshd->Answer("dmesg | grep -i 'eth0:\\sphy'", "[    2.1] rk_gmac-dwmac eth0: PHY [stmmac-0:00] driver [RTL8211F Gigabit]\n");
    sshd->Answer("ufw allow ssh", "Rules updated\n", 0, false, 0.3);
    kvssh::HostKeyStore store(tmp / "ssh-host-keys");
    kvssh::SshClient c;
    Login(c, store);
    kvssh::SshShell shell(c);
    std::string received;
    shell.OnAsyncReceive = [&] { received += shell.ReadString(); };
    shell.Connect();
    shell.NonBlocking = true;
    for (const char* cmd : {"ufw default allow routed", "ufw allow ssh", "ufw --force enable"})
        EXPECT_EQ(shell.ExecuteCommand(cmd), "");
    shell.NonBlocking = false;
    EXPECT_EQ(shell.ExecuteCommand("dmesg | grep -i 'eth0:\\sphy'"),
              "[    2.1] rk_gmac-dwmac eth0: PHY [stmmac-0:00] driver [RTL8211F Gigabit]\n");
    // The slow second command still ran before the third.
    EXPECT_EQ(sshd->Commands(), (std::vector<std::string>{"ufw default allow routed", "ufw allow ssh",
                                                          "ufw --force enable", "dmesg | grep -i 'eth0:\\sphy'"}));
    EXPECT_NE(received.find("Rules updated"), std::string::npos);
}

TEST_F(SshLayer, PromptInBackgroundOutputIsAnsweredOnItsChannel) {
    sshd->SetScenario({{"commands",
                        {{"sudo reboot", {{"err", "[sudo] password for root: "}, {"read", true}, {"exit", 0}}}}},
                       {"default", {{"out", ""}}}});
    kvssh::HostKeyStore store(tmp / "ssh-host-keys");
    kvssh::SshClient c;
    Login(c, store);
    kvssh::SshShell shell(c);
    shell.OnAsyncReceive = [&] {
        if (shell.ReadString().find("password for") != std::string::npos) shell.WriteString("pw\r\n");
    };
    shell.Connect();
    shell.NonBlocking = true;
    shell.ExecuteCommand("sudo reboot");
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    std::string input;
    while (std::chrono::steady_clock::now() < end) {
        shell.Poll();
        for (auto& e : sshd->Events())
            if (e.kind == "input") input = e.data;
        if (!input.empty()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(input, "pw\r\n");
}

TEST_F(SshLayer, DroppedConnectionAfterExecCountsAsStarted) {
    sshd->Answer("sudo reboot", "", 0, /*drop=*/true);
    kvssh::HostKeyStore store(tmp / "ssh-host-keys");
    kvssh::SshClient c;
    Login(c, store);
    kvssh::SshShell shell(c);
    shell.Connect();
    try {
        shell.ExecuteCommand("sudo reboot");
        ADD_FAILURE() << "the dropped connection went unnoticed";
    } catch (const kvssh::SshCommandError& e) {
        EXPECT_TRUE(e.Started());
    }
    EXPECT_EQ(sshd->Commands(), std::vector<std::string>{"sudo reboot"});
}

TEST_F(SshLayer, SftpReplacesTheFileWholeAndLeavesNoTemporary) {
    kvssh::HostKeyStore store(tmp / "ssh-host-keys");
    kvssh::SshClient c;
    Login(c, store);
    kvssh::SftpClient sftp(c);
    sftp.Initialize();
    std::string text(70000, 'x');
    text += "\r\nend\r\n";
    sftp.ReplaceFile(text, "/etc/network/interfaces");
    EXPECT_EQ(ReadFile(sshd->NetworkPath("interfaces")), text);
    EXPECT_FALSE(FileExists(sshd->NetworkPath(".interfaces.kvnew")));
    // A folder that does not exist: the upload fails and creates nothing.
    EXPECT_THROW(sftp.ReplaceFile("x", "/etc/network/missing/interfaces"), kvssh::SshError);
    EXPECT_EQ(ReadFile(sshd->NetworkPath("interfaces")), text);
    // Plain upload of a local file.
    WriteFile(tmp / "overlay.dts", "/dts-v1/;\n");
    sftp.UploadFile(tmp / "overlay.dts", "/boot/overlay.dts");
    EXPECT_EQ(ReadFile(sshd->BootPath("overlay.dts")), "/dts-v1/;\n");
}
