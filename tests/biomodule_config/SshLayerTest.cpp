// The SSH layer against a real OpenSSH server: host keys, exec and shell
// channels, SFTP.
#include "PrivateNetMain.h"

#include "HostKeyStore.h"
#include "SftpClient.h"
#include "SshClient.h"
#include "SshShell.h"

#include <gtest/gtest.h>

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>
#include <thread>

namespace ssh_layer_test {

using namespace kvtest;

namespace {

// Root password every module sshd in this suite is started with, and the default that Login sends;
// its non-ASCII letters make the password travel as multi-byte UTF-8.
constexpr const char* kRootPassword = "t64-root-Пароль";

// Fixture that gives each test its own module address with an OpenSSH server on it, plus a
// temporary directory for host-key stores and local files.
class SshLayer : public ::testing::Test {
protected:
    // Every test starts with a running server on a fresh address using the default host key; a
    // test that needs another key replaces sshd, which destroys the previous server first.
    void SetUp() override {
        KV_REQUIRE_PRIVATE_NET();
        address = NextModuleAddress();
        sshd = std::make_unique<ModuleSshd>(address, kRootPassword);
        sshd->Start();
    }
    // Connects as root to the fixture's address, keeping host keys in store; store and c are
    // captured by reference, so both must outlive the Connect call.
    void Login(kvssh::SshClient& c, kvssh::HostKeyStore& store, const std::string& password = kRootPassword) {
        c.HostName = address;
        c.User = "root";
        c.Password = password;
        c.KeyStorage = &store;
        // The callback is consulted only when the offered key does not match a stored one. It
        // accepts only when nothing is stored under the client's key name, so a first contact is
        // accepted and a changed key is refused.
        c.OnServerKeyValidate = [&store, &c](const kvssh::HostKey& k, bool& accept) {
            accept = !store.Find(c.KeyName());
        };
        c.Connect();
    }
    TempDir tmp;
    std::string address;
    std::unique_ptr<ModuleSshd> sshd;
};

// Walks one address through host keys 0, 0, 1, 0: first contact stores key 0, the same key passes,
// key 1 is refused, and key 0 passes again.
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
            // Step 0 reuses the server from SetUp; later steps restart the server on the same
            // address with that step's host key.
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
        // Snapshot of the store right after first contact; every later step compares against it.
        if (i == 0) storedText = ReadFile(store.Path());
        // Keys are only added: the store never changes after the first contact.
        EXPECT_EQ(ReadFile(store.Path()), storedText);
        c.Disconnect();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        std::string log = sshd->Stop();
        // The server log is the evidence: a refused host key must leave no password line at all,
        // and an accepted one must show a successful password login.
        if (!steps[i].accepted) {
            // Refused before the login: no password went to that host.
            EXPECT_EQ(log.find("password for root"), std::string::npos) << log;
        } else {
            EXPECT_NE(log.find("Accepted password for root"), std::string::npos) << log;
        }
    }
    // The store file is readable by its owner only, and its line starts with the address as the
    // key name, followed by the RSA type of key 0.
    struct stat st {};
    ASSERT_EQ(::stat(store.Path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(storedText.rfind(address + " ssh-rsa ", 0), 0u) << storedText;
}

// Reads a store in the plain "<name> <type> <base64>" layout and writes changes into it without
// disturbing lines it does not own.
TEST_F(SshLayer, StoreWrittenInTheFormerFormatStillReads) {
    // A store as the tool wrote it before libssh kept it: "<name> <type>
    // <base64>" lines, with a comment and another module's key.
    auto publicKey = [](int which) {
        // A .pub file holds type, base64 and a comment; only the first two tokens are kept, giving
        // the form a store line uses after the name.
        std::istringstream pub(ReadFile(kvtest::TestHostKeyPath(which) + ".pub"));
        std::string type, blob;
        pub >> type >> blob;
        return type + " " + blob;
    };
    const std::string path = tmp / "ssh-host-keys";
    // The store begins with a comment line, then key 1 under an unrelated address, then key 0
    // under the fixture's address.
    WriteFile(path, "# keys of the modules\n10.9.9.9 " + publicKey(1) + "\n" + address + " " +
                        publicKey(0) + "\n");
    kvssh::HostKeyStore store(path);
    int asked = 0;
    std::string storedFingerprint;
    auto connect = [&] {
        kvssh::SshClient c;
        c.HostName = address;
        c.User = "root";
        c.Password = kRootPassword;
        c.KeyStorage = &store;
        // Records the stored fingerprint whenever a mismatch is reported, and accepts only when
        // nothing is stored under the name.
        c.OnServerKeyValidate = [&](const kvssh::HostKey&, bool& accept) {
            ++asked;
            auto stored = store.Find(c.KeyName());
            if (stored) storedFingerprint = stored->Fingerprint();
            accept = !stored;
        };
        try {
            c.Connect();
            return true;
        } catch (const kvssh::SshError&) {
            return false;
        }
    };
    struct Step {
        const char* what;
        int hostKey;
        bool removeFirst; // ssh-keygen -R <module> -f <store> before the connect
        bool connects;
        // Traced counts: step 1 matches key 0, so asked stays 0. Step 2 offers key 1 against
        // stored key 0, so asked becomes 1 and the key is refused. Step 3 finds nothing after the
        // removal, so asked becomes 2 and key 1 is stored. Step 4 matches key 1, so asked stays 2.
        int asked;        // validation calls so far
    } steps[] = {
        {"the stored key of the module is found", 0, false, true, 0},
        {"a changed key is refused", 1, false, false, 1},
        {"after ssh-keygen -R the new key is stored", 1, true, true, 2},
        {"and found on the next connect", 1, false, true, 2},
    };
    for (const Step& st : steps) {
        SCOPED_TRACE(st.what);
        sshd = std::make_unique<ModuleSshd>(address, kRootPassword, st.hostKey);
        sshd->Start();
        if (st.removeFirst) {
            // Deletes every line for the address from the store file; output is discarded and a
            // non-zero exit ends the test.
            ASSERT_EQ(std::system(("ssh-keygen -q -R " + address + " -f " + path + " >/dev/null 2>&1").c_str()), 0);
        }
        EXPECT_EQ(connect(), st.connects);
        EXPECT_EQ(asked, st.asked);
    }
    // Only step 2 found a stored key inside the callback, so this fingerprint comes from key 0 as
    // read from the old-format line.
    EXPECT_EQ(storedFingerprint.rfind("SHA256:", 0), 0u) << storedFingerprint;
    // The other module's key and the comment are still there.
    const std::string text = ReadFile(path);
    // The unrelated address keeps its key 1 line, and the fixture's address now holds key 1,
    // stored in step 3.
    EXPECT_NE(text.find("10.9.9.9 " + publicKey(1)), std::string::npos) << text;
    EXPECT_NE(text.find(address + " " + publicKey(1)), std::string::npos) << text;
}

// Neither of the first two lines yields a key: one has no key field, the other has a base64 field
// that is not a key. The third line, a valid key 0 entry, must still be found.
TEST_F(SshLayer, LinesTheStoreCannotReadAreSkipped) {
    std::istringstream pub(ReadFile(kvtest::TestHostKeyPath(0) + ".pub"));
    std::string type, blob;
    pub >> type >> blob;
    const std::string path = tmp / "ssh-host-keys";
    WriteFile(path, "broken line\n" + address + " ssh-rsa AAAAnot-a-key\n" + address + " " + type + " " + blob + "\n");
    kvssh::HostKeyStore store(path);
    kvssh::SshClient c;
    c.HostName = address;
    c.User = "root";
    c.Password = kRootPassword;
    c.KeyStorage = &store;
    int asked = 0;
    // The callback leaves accept untouched, so the test relies on asked staying 0; any call would
    // mean the valid line was missed.
    c.OnServerKeyValidate = [&](const kvssh::HostKey&, bool&) { ++asked; };
    EXPECT_NO_THROW(c.Connect());
    EXPECT_EQ(asked, 0);
}

// A server that offers DSA host keys alone must fail with the specific no-common-host-key error,
// naming what it offered.
TEST_F(SshLayer, ModuleWithDsaHostKeysAloneIsNamedSo) {
    sshd = std::make_unique<ModuleSshd>(address, kRootPassword, kvtest::kDsaHostKey);
    sshd->Start();
    kvssh::HostKeyStore store(tmp / "ssh-host-keys");
    kvssh::SshClient c;
    try {
        Login(c, store);
        // Reached only if Login returned without throwing.
        ADD_FAILURE() << "connected to a module that offers DSA alone";
    } catch (const kvssh::SshNoCommonHostKeyError& e) {
        EXPECT_EQ(e.Offered(), "ssh-dss");
    } catch (const kvssh::SshError& e) {
        ADD_FAILURE() << "not named as a host-key algorithm mismatch: " << e.what();
    }
    // No store file is created and no password is tried when no host-key algorithm matches.
    EXPECT_FALSE(FileExists(store.Path()));
    EXPECT_EQ(sshd->Stop().find("password for"), std::string::npos);
}

TEST_F(SshLayer, WrongPasswordIsRefused) {
    kvssh::HostKeyStore store(tmp / "ssh-host-keys");
    kvssh::SshClient c;
    EXPECT_THROW(Login(c, store, "wrong"), kvssh::SshError);
    // A failed authentication must also leave the client disconnected.
    EXPECT_FALSE(c.Connected());
}

TEST_F(SshLayer, UnreachableHostFailsWithinTheTimeout) {
    kvssh::HostKeyStore store(tmp / "ssh-host-keys");
    kvssh::SshClient c;
    // A fresh address with no server started on it.
    c.HostName = NextModuleAddress(); // nobody listens there
    c.User = "root";
    c.Password = "x";
    c.KeyStorage = &store;
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_THROW(c.Connect(), kvssh::SshError);
    // Refused at once in the test namespace; the bound only catches a connect
    // that hangs, so it is three times the 3 s time-out.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
}

TEST_F(SshLayer, SilentHostFailsAfterTheRealThreeSeconds) {
    // Takes the TCP connection, never says a word.
    const std::string silent = NextModuleAddress();
    // Accepts TCP on port 22 but sends nothing, so only the client's time-out can end Connect; a
    // negative result means the listener could not be set up.
    const int s = ListenSilently(silent, 22);
    ASSERT_GE(s, 0);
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
    // The lower bound shows Connect really waited out the 3 s time-out rather than failing early.
    EXPECT_GE(took, std::chrono::milliseconds(2500));
    EXPECT_LT(took, std::chrono::seconds(10)) << "about the three seconds";
    ::close(s);
}

// Answer's first arguments are the command and its canned output; the last argument delays the
// reply, 0.3 s here for the second firewall command.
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
    // With NonBlocking set, ExecuteCommand writes the line to the interactive shell and returns an
    // empty string without waiting for output.
    shell.NonBlocking = true;
    for (const char* cmd : {"ufw default allow routed", "ufw allow ssh", "ufw --force enable"})
        EXPECT_EQ(shell.ExecuteCommand(cmd), "");
    // A blocking command goes over an exec channel, so Commands lists only dmesg while the three
    // firewall lines appear only among the shell's lines.
    shell.NonBlocking = false;
    EXPECT_EQ(shell.ExecuteCommand("dmesg | grep -i 'eth0:\\sphy'"),
              "[    2.1] rk_gmac-dwmac eth0: PHY [stmmac-0:00] driver [RTL8211F Gigabit]\n");
    EXPECT_EQ(sshd->Commands(), std::vector<std::string>{"dmesg | grep -i 'eth0:\\sphy'"});
    // The commands sent without waiting went to the shell, which ran them in
    // order; the slow second one's output arrives through the receive event.
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Polls for up to 30 s until the slow command's output has arrived through OnAsyncReceive and
    // the shell has taken up all three lines.
    while (std::chrono::steady_clock::now() < end &&
           (received.find("Rules updated") == std::string::npos || sshd->ShellLines().size() < 3)) {
        shell.Poll();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(sshd->ShellLines(),
              (std::vector<std::string>{"ufw default allow routed", "ufw allow ssh", "ufw --force enable"}));
    EXPECT_NE(received.find("Rules updated"), std::string::npos);
}

// The blocking cat must return its output while the shell is still busy with the firewall commands
// sent before it.
TEST_F(SshLayer, SlowCommandsSentWithoutWaitingNeverHoldUpTheCaller) {
    // A firewall that takes its time: 20 s to add the rule, 60 s to enable.
    sshd->Answer("ufw allow ssh", "Rules updated\n", 0, false, 20);
    sshd->Answer("ufw --force enable", "Firewall is active\n", 0, false, 60);
    sshd->Answer("cat /boot/armbianEnv.txt", "verbosity=1\n");
    kvssh::HostKeyStore store(tmp / "ssh-host-keys");
    kvssh::SshClient c;
    Login(c, store);
    kvssh::SshShell shell(c);
    shell.Connect();
    const auto t0 = std::chrono::steady_clock::now();
    shell.NonBlocking = true;
    for (const char* cmd : {"ufw default allow routed", "ufw allow ssh", "ufw --force enable"})
        EXPECT_EQ(shell.ExecuteCommand(cmd), "");
    shell.NonBlocking = false;
    EXPECT_EQ(shell.ExecuteCommand("cat /boot/armbianEnv.txt"), "verbosity=1\n");
    // Waiting for the firewall would take 20 s at least; the rest is a few
    // exchanges on loopback, far below the bound on any machine.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10)) << "waited for the firewall";
    // All three lines reached the module's shell at once and in order; the
    // shell is still busy with the second.
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The shell takes up the second line and then spends 20 s on it, so at most two lines can
    // appear here; this waits until both have.
    while (std::chrono::steady_clock::now() < end && sshd->ShellLines().size() < 2)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // ShellInput holds the raw bytes sent, each line ending in "\n", so all three lines went out
    // together. ShellLines lists only the lines the shell has taken up, and the third is still
    // queued behind the second.
    EXPECT_EQ(sshd->ShellInput(), "ufw default allow routed\nufw allow ssh\nufw --force enable\n");
    EXPECT_EQ(sshd->ShellLines(), (std::vector<std::string>{"ufw default allow routed", "ufw allow ssh"}));
}

TEST_F(SshLayer, PromptInBackgroundOutputIsAnsweredOnItsChannel) {
    // Scenario: "sudo reboot" writes a password prompt to stderr, reads one line of input, then
    // exits 0; any other command prints nothing.
    sshd->SetScenario({{"commands",
                        {{"sudo reboot", {{"err", "[sudo] password for root: "}, {"read", true}, {"exit", 0}}}}},
                       {"default", {{"out", ""}}}});
    kvssh::HostKeyStore store(tmp / "ssh-host-keys");
    kvssh::SshClient c;
    Login(c, store);
    kvssh::SshShell shell(c);
    // The receive handler answers the prompt on the same shell channel, so the reply lands in the
    // shell's input right after the command.
    shell.OnAsyncReceive = [&] {
        if (shell.ReadString().find("password for") != std::string::npos) shell.WriteString("pw\r\n");
    };
    shell.Connect();
    shell.NonBlocking = true;
    shell.ExecuteCommand("sudo reboot");
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < end && sshd->ShellInput().find("pw\r\n") == std::string::npos) {
        shell.Poll();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Exactly the command line followed by the password reply; a repeated or misplaced answer
    // would change this string.
    EXPECT_EQ(sshd->ShellInput(), "sudo reboot\npw\r\n");
}

TEST_F(SshLayer, DroppedConnectionAfterExecCountsAsStarted) {
    // After taking the command, the server drops the connection without replying.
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
        // The error reports the command as started, since it did reach the server, which Commands
        // confirms.
        EXPECT_TRUE(e.Started());
    }
    EXPECT_EQ(sshd->Commands(), std::vector<std::string>{"sudo reboot"});
}

TEST_F(SshLayer, WhenTheServerRefusesPosixRenameTheModuleMovesTheFile) {
    // The server refuses the posix-rename SFTP extension.
    sshd->SetScenario({{"commands", nlohmann::json::object()},
                       {"default", {{"out", ""}, {"exit", 0}}},
                       {"sftp_deny", {"posix-rename"}}});
    kvssh::HostKeyStore store(tmp / "ssh-host-keys");
    kvssh::SshClient c;
    Login(c, store);
    kvssh::SftpClient sftp(c);
    sftp.Initialize();
    // With posix-rename refused, ReplaceFile uploads to a hidden temporary next to the target and
    // moves it over the target by running mv over an exec channel, both paths quoted and placed
    // after "--".
    sftp.ReplaceFile("new\r\n", "/etc/network/interfaces");
    EXPECT_EQ(ReadFile(sshd->NetworkPath("interfaces")), "new\r\n");
    EXPECT_FALSE(FileExists(sshd->NetworkPath(".interfaces.kvnew")));
    EXPECT_EQ(sshd->Commands(),
              std::vector<std::string>{"mv -f -- '/etc/network/.interfaces.kvnew' '/etc/network/interfaces'"});
    // The refused request left the SFTP session in step.
    sftp.UploadData("after\n", "/boot/after.txt");
    EXPECT_EQ(ReadFile(sshd->BootPath("after.txt")), "after\n");
}

TEST_F(SshLayer, SftpReplacesTheFileWholeAndLeavesNoTemporary) {
    kvssh::HostKeyStore store(tmp / "ssh-host-keys");
    kvssh::SshClient c;
    Login(c, store);
    kvssh::SftpClient sftp(c);
    sftp.Initialize();
    // Everything that happens to the module's file while it is replaced.
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    // Watches the server's network directory for deletions and renames only; creating the
    // temporary is not recorded.
    ASSERT_GE(::inotify_add_watch(watch, sshd->NetworkPath("").c_str(), IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO), 0);
    // The content is just over 70000 bytes, with CRLF line ends near the end that must arrive
    // unchanged.
    std::string text(70000, 'x');
    text += "\r\nend\r\n";
    sftp.ReplaceFile(text, "/etc/network/interfaces");
    EXPECT_EQ(ReadFile(sshd->NetworkPath("interfaces")), text);
    EXPECT_FALSE(FileExists(sshd->NetworkPath(".interfaces.kvnew")));
    // The file was never absent: the new one was renamed over it in one step.
    std::vector<std::string> events;
    alignas(inotify_event) char buf[4096];
    // The descriptor is non-blocking, so reading stops once the queued events are drained. Each
    // record is an inotify_event header followed by len bytes of name, which the pointer steps
    // past.
    for (ssize_t n; (n = ::read(watch, buf, sizeof buf)) > 0;)
        for (char* p = buf; p < buf + n;) {
            auto* ev = reinterpret_cast<inotify_event*>(p);
            const std::string name = ev->len ? ev->name : "";
            if (ev->mask & IN_DELETE) events.push_back("delete " + name);
            if (ev->mask & IN_MOVED_FROM) events.push_back("moved from " + name);
            if (ev->mask & IN_MOVED_TO) events.push_back("moved to " + name);
            p += sizeof(inotify_event) + ev->len;
        }
    ::close(watch);
    // Only the rename pair appears: no delete, so the old file was never unlinked before the new
    // one took its place.
    EXPECT_EQ(events, (std::vector<std::string>{"moved from .interfaces.kvnew", "moved to interfaces"}));
    // A folder that does not exist: the upload fails and creates nothing.
    EXPECT_THROW(sftp.ReplaceFile("x", "/etc/network/missing/interfaces"), kvssh::SshError);
    EXPECT_EQ(ReadFile(sshd->NetworkPath("interfaces")), text);
    // Plain upload of a local file; the SFTP session is still in step.
    WriteFile(tmp / "overlay.dts", "/dts-v1/;\n");
    // Uploads a file from the local disk, again checking the session after the failed upload.
    sftp.UploadFile(tmp / "overlay.dts", "/boot/overlay.dts");
    EXPECT_EQ(ReadFile(sshd->BootPath("overlay.dts")), "/dts-v1/;\n");
}

} // namespace

} // namespace ssh_layer_test
