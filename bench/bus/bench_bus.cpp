// Messages per second from 4 worker threads to one window: our bus with its Qt carrier against
// QMetaObject::invokeMethod with a queued connection doing the same work, measured in one run.
#include "bus/message_bus.h"
#include "bus/messages.h"
#include "bus/qt_carrier.h"

#include <QApplication>
#include <QWidget>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <thread>
#include <vector>

namespace {

constexpr int kThreads = 4;
constexpr int kPerThread = 100000;
constexpr int kRounds = 5;

class Receiver : public QWidget, public YkMsgObserver {
public:
    void onProgress(msg_task_progress* m) { take(m->taskId, m->done, m->errors, m->total); }
    void take(int taskId, int done, int errors, int total) {
        sum += taskId + done + errors + total;
        ++count;
    }
    long long sum = 0;
    int count = 0;
};

// Starts the senders, runs the event loop until every message is handled; returns messages/s.
double measure(Receiver& receiver, const std::function<void(int thread, int i)>& send) {
    receiver.count = 0;
    receiver.sum = 0;
    const int total = kThreads * kPerThread;
    const auto begin = std::chrono::steady_clock::now();
    std::vector<std::thread> senders;
    for (int t = 0; t < kThreads; ++t)
        senders.emplace_back([&send, t] {
            for (int i = 0; i < kPerThread; ++i)
                send(t, i);
        });
    while (receiver.count < total)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    for (auto& s : senders)
        s.join();
    return total / seconds;
}

} // namespace

int main(int argc, char** argv) {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication app(argc, argv);
    MessageBus bus;
    Receiver receiver;
    YkQtWindow::attach(bus, &receiver, &receiver);
    bus.subscribe(receiver.subscriberId, msg_task_progress::kName, ykHandler<&Receiver::onProgress>);
    const int id = receiver.subscriberId;

    auto viaBus = [&](int t, int i) {
        auto* m = new msg_task_progress(t, i, 0, kPerThread);
        if (!bus.post(id, m))
            delete m;
    };
    auto viaInvoke = [&](int t, int i) {
        QMetaObject::invokeMethod(
            &receiver, [r = &receiver, t, i] { r->take(t, i, 0, kPerThread); }, Qt::QueuedConnection);
    };

    // Alternate the two so that both see the same machine load; keep each side's best round.
    double bestBus = 0, bestInvoke = 0;
    for (int round = 0; round < kRounds; ++round) {
        bestBus = std::max(bestBus, measure(receiver, viaBus));
        bestInvoke = std::max(bestInvoke, measure(receiver, viaInvoke));
    }
    std::printf("%d threads x %d messages to one window, best of %d rounds\n", kThreads, kPerThread, kRounds);
    std::printf("bus post:                      %12.0f messages/s\n", bestBus);
    std::printf("QMetaObject::invokeMethod:     %12.0f messages/s\n", bestInvoke);
    std::printf("ratio (bus / invokeMethod):    %12.2fx\n", bestBus / bestInvoke);
    return 0;
}
