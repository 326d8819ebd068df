// The window components and the window-thread hand-over both tools build on.
#include "FormProbe.h"
#include "Synchronizer.h"

#include <QThread>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

namespace window_widgets_test {

using namespace std::chrono_literals;

TEST(Synchronizer, RunsOnTheWindowThreadAndBlocksTheCaller) {
    TSynchronizer sync;
    std::atomic<int> done{0};
    std::vector<int> order;  // written on the window thread only
    QThread* windowThread = QThread::currentThread();
    std::thread worker([&] {
        for (int i = 0; i < 50; ++i) {
            bool ranOnWindow = false;
            sync.Synchronize([&] {
                ranOnWindow = QThread::currentThread() == windowThread;
                order.push_back(i);
            });
            EXPECT_TRUE(ranOnWindow) << i;  // visible here: the call has returned
        }
        done = 1;
    });
    ASSERT_TRUE(kvtest::PumpUntil([&] { return done.load() == 1; }, 5000));
    worker.join();
    ASSERT_EQ(order.size(), 50u);
    for (int i = 0; i < 50; ++i) EXPECT_EQ(order[size_t(i)], i);

    int direct = 0;
    sync.Synchronize([&] { ++direct; });
    EXPECT_EQ(direct, 1) << "called on the window thread it runs at once";
}

TEST(Synchronizer, ExceptionsReachTheCaller) {
    TSynchronizer sync;
    std::atomic<bool> caught{false}, finished{false};
    std::thread worker([&] {
        try {
            sync.Synchronize([] { throw std::runtime_error("сбой"); });
        } catch (const std::runtime_error& e) {
            caught = std::string(e.what()) == "сбой";
        }
        finished = true;
    });
    ASSERT_TRUE(kvtest::PumpUntil([&] { return finished.load(); }, 5000));
    worker.join();
    EXPECT_TRUE(caught.load());
}

TEST(Synchronizer, ShutdownReleasesWaitingCallsWithoutRunningThem) {
    TSynchronizer sync;
    constexpr int kWorkers = 4;
    std::atomic<int> waiting{0}, returned{0}, ran{0};
    std::vector<std::thread> workers;
    for (int i = 0; i < kWorkers; ++i)
        workers.emplace_back([&] {
            ++waiting;
            sync.Synchronize([&] { ++ran; });  // the window thread never pumps
            ++returned;
        });
    while (waiting.load() < kWorkers) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(returned.load(), 0) << "calls wait for the window thread";
    sync.Shutdown();
    for (auto& w : workers) w.join();
    EXPECT_EQ(returned.load(), kWorkers);
    QApplication::processEvents();  // the queued calls must not run now
    EXPECT_EQ(ran.load(), 0);
    // Later calls return at once, from any thread.
    std::thread late([&] { sync.Synchronize([&] { ++ran; }); });
    late.join();
    sync.Synchronize([&] { ++ran; });
    EXPECT_EQ(ran.load(), 0);
    EXPECT_TRUE(sync.IsShutDown());
}

TEST(Widgets, PasswordEditShowsAStarPerCharacter) {
    TAdvEdit e;
    e.show();
    QTest::keyClicks(&e, "secr3t");
    EXPECT_EQ(e.text(), "secr3t");
    EXPECT_EQ(e.displayText(), "******");
}

TEST(Widgets, IpEditTakesDottedAddressesOnly) {
    TAdvIPEdit e;
    e.show();
    const std::pair<const char*, const char*> typed[] = {
        {"10.0.0.50", "10.0.0.50"}, {"192.168.300.1", "192.168.30.1"}, {"1a2b.c3", "12.3"},
        {"1.2.3.4.5", "1.2.3.45"}, {"256", "25"}};
    for (auto [in, out] : typed) {
        e.clear();
        QTest::keyClicks(&e, in);
        EXPECT_EQ(e.IPAddress(), QString::fromLatin1(out)) << in;
    }
}

TEST(Widgets, GridCountsIncludeTheHeaderRow) {
    TAdvStringGrid g;
    g.SetColCount(3);
    g.SetRowCount(4);
    EXPECT_EQ(g.RowCount(), 4);
    EXPECT_EQ(g.rowCount(), 3);
    g.SetCells(1, 0, "Заголовок");
    g.SetCells(1, 3, "последняя");
    g.AddCheckBox(0, 2, true);
    EXPECT_EQ(g.Cells(1, 0), "Заголовок");
    EXPECT_EQ(g.model()->headerData(1, Qt::Horizontal).toString(), "Заголовок");
    EXPECT_EQ(g.Cells(1, 3), "последняя");
    EXPECT_EQ(g.Cells(1, 4), "") << "outside the grid: empty";
    EXPECT_TRUE(g.GetCheckBoxState(0, 2));
    g.AddCheckBox(0, 0, true);
    EXPECT_FALSE(g.HasCheckBox(0, 0));
    g.ClearRows(1, g.RowCount() - 1);
    EXPECT_EQ(g.Cells(1, 3), "");
    EXPECT_FALSE(g.HasCheckBox(0, 2));
    EXPECT_EQ(g.Cells(1, 0), "Заголовок");
    g.SetRowCount(1);
    EXPECT_EQ(g.RowCount(), 1);
    EXPECT_EQ(g.Row(), 0);
    EXPECT_THROW(g.SaveToHTML("/nonexistent-folder/x.html"), std::runtime_error);
}

} // namespace window_widgets_test
