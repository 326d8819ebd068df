#pragma once
// Runs work of other threads on the window thread, one call at a time, and
// makes the calling thread wait until it is done.
//
//     TSynchronizer sync;                       // created on the window thread
//     worker.logPrc = [&](const std::string& s) {
//         sync.Synchronize([&] { form.OnBootLog(s); });
//     };
//     ...
//     sync.Shutdown();                          // before the window goes away
//
// Synchronize called on the window thread runs fn at once. Called from any
// other thread it queues fn to the window thread's event loop and blocks
// until fn has run there; an exception thrown by fn is rethrown in the
// caller. After Shutdown every call returns at once without running fn, and
// so do the calls already waiting (a call whose fn is running at that moment
// still waits for it to end).
#include <QObject>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

class TSynchronizer : public QObject {
    Q_OBJECT
public:
    explicit TSynchronizer(QObject* parent = nullptr);
    ~TSynchronizer() override;

    void Synchronize(const std::function<void()>& fn);
    void Shutdown();
    bool IsShutDown() const;

    // The hand-over as the workers take it.
    std::function<void(const std::function<void()>&)> AsCallback();

private:
    struct Call;
    void run(const std::shared_ptr<Call>& call);

    mutable std::mutex mu_;
    std::condition_variable cv_;
    bool shutdown_ = false;
};
