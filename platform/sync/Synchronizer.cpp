/*
 * Hands functions to the thread of the owning QObject through a queued invocation and blocks the
 * caller on a condition variable until the call's flags say it is finished. Each Call is shared
 * between the waiting caller and the queued lambda, so either side may outlive the other. The
 * mutex guards those flags and the shutdown flag.
 */
#include "Synchronizer.h"

#include <QMetaObject>
#include <QThread>

struct TSynchronizer::Call {
    std::function<void()> fn;
    bool running = false;
    bool done = false;
    std::exception_ptr error;
};

TSynchronizer::TSynchronizer(QObject* parent) : QObject(parent) {}

TSynchronizer::~TSynchronizer() { Shutdown(); }

bool TSynchronizer::IsShutDown() const {
    std::lock_guard<std::mutex> lk(mu_);
    return shutdown_;
}

void TSynchronizer::Shutdown() {
    {
        std::lock_guard<std::mutex> lk(mu_);
        shutdown_ = true;
    }
    cv_.notify_all();
}

std::function<void(const std::function<void()>&)> TSynchronizer::AsCallback() {
    return [this](const std::function<void()>& fn) { Synchronize(fn); };
}

void TSynchronizer::run(const std::shared_ptr<Call>& call) {
    {
        std::lock_guard<std::mutex> lk(mu_);
        // A call whose waiter already returned at shutdown is marked done and its fn never runs.
        if (shutdown_ || call->done) {
            call->done = true;
            cv_.notify_all();
            return;
        }
        call->running = true;
    }
    std::exception_ptr error;
    try {
        call->fn();
    } catch (...) {
        error = std::current_exception();
    }
    {
        std::lock_guard<std::mutex> lk(mu_);
        call->error = error;
        call->running = false;
        call->done = true;
    }
    cv_.notify_all();
}

void TSynchronizer::Synchronize(const std::function<void()>& fn) {
    if (!fn) return;
    if (QThread::currentThread() == thread()) {
        if (!IsShutDown()) fn();
        return;
    }
    auto call = std::make_shared<Call>();
    call->fn = fn;
    {
        std::lock_guard<std::mutex> lk(mu_);
        if (shutdown_) return;
    }
    QMetaObject::invokeMethod(this, [this, call] { run(call); }, Qt::QueuedConnection);
    std::unique_lock<std::mutex> lk(mu_);
    // Wakes when fn has finished, or at shutdown as long as fn has not started. A running fn is
    // always waited for.
    cv_.wait(lk, [&] { return call->done || (shutdown_ && !call->running); });
    // A call cut short by Shutdown must not run later.
    call->done = true;
    if (call->error) std::rethrow_exception(call->error);
}
