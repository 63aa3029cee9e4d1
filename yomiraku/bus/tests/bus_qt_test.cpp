// The bus over the Qt carrier with real worker threads and an offscreen application: ordering,
// counting under load, synchronous sends, destroyed windows and the info bar.
#include "bus/info_bar.h"
#include "bus/message_box.h"
#include "bus/message_bus.h"
#include "bus/messages.h"
#include "bus/qt_carrier.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QMessageBox>
#include <QThread>
#include <QTimer>
#include <QWidget>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Runs the event loop until `done` holds; false after `limit`, so a lost delivery fails the test
// instead of hanging it.
bool pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

std::atomic<int> g_liveMessages{0};

// A numbered message from one sender; counts live instances so leaks and double frees show.
class SeqMsg : public YkMsg {
public:
    static constexpr const char* kName = "seq";
    SeqMsg(int sender, int seq, bool keep = false) : YkMsg(kName, keep), sender(sender), seq(seq) {
        ++g_liveMessages;
    }
    ~SeqMsg() override { --g_liveMessages; }
    int sender;
    int seq;
};

class Window : public QWidget, public YkMsgObserver {
public:
    explicit Window(MessageBus& bus) { YkQtWindow::attach(bus, this, this); }

    void onSeq(SeqMsg* m) {
        if (QThread::currentThread() != thread())
            wrongThread = true;
        received.push_back({m->sender, m->seq});
    }
    void onValue(std::shared_ptr<int> value) { deferred.push_back(*value); }

    std::vector<std::pair<int, int>> received;
    std::vector<int> deferred;
    bool wrongThread = false;
};

class QtBus : public ::testing::Test {
protected:
    void TearDown() override {
        QCoreApplication::processEvents();
        EXPECT_EQ(g_liveMessages.load(), 0);
    }
    MessageBus bus;
};

TEST_F(QtBus, DeliversInPostingOrderOnTheWindowThread) {
    Window window(bus);
    bus.subscribe(window.subscriberId, SeqMsg::kName, ykHandler<&Window::onSeq>);
    std::thread worker([&] {
        for (int i = 0; i < 500; ++i)
            ASSERT_TRUE(bus.post(window.subscriberId, new SeqMsg(0, i)));
    });
    worker.join();
    ASSERT_TRUE(pumpUntil([&] { return window.received.size() == 500; }));
    for (int i = 0; i < 500; ++i)
        ASSERT_EQ(window.received[i].second, i);
    EXPECT_FALSE(window.wrongThread);
}

// One window subscribed the name twice, two others once: a post reaches the double subscriber
// once, a broadcast from a worker reaches it twice and the message lives until the fourth handler.
TEST_F(QtBus, BroadcastCountsEveryDeliveryAndPostTakesTheFirstEntry) {
    struct Counting : Window {
        using Window::Window;
        void onSeq(SeqMsg* m) {
            Window::onSeq(m);
            countsSeen.push_back(m->refCount());
        }
        std::vector<int> countsSeen;
    };
    Counting twice(bus), a(bus), b(bus);
    for (Counting* w : {&twice, &a, &b, &twice})
        bus.subscribe(w->subscriberId, SeqMsg::kName, ykHandler<&Counting::onSeq>);

    ASSERT_TRUE(bus.post(twice.subscriberId, new SeqMsg(0, 1)));
    ASSERT_TRUE(pumpUntil([&] { return g_liveMessages == 0; }));
    EXPECT_EQ(twice.received.size(), 1u);

    std::thread worker([&] { EXPECT_TRUE(bus.broadcast(new SeqMsg(0, 2))); });
    worker.join();
    ASSERT_TRUE(pumpUntil([&] { return g_liveMessages == 0; }));
    EXPECT_EQ(twice.received.size(), 3u);
    EXPECT_EQ(a.received.size(), 1u);
    EXPECT_EQ(b.received.size(), 1u);
    // The broadcast counted 4 deliveries up front and each handler saw one fewer outstanding.
    std::vector<int> seen{twice.countsSeen[1], twice.countsSeen[2], a.countsSeen[0], b.countsSeen[0]};
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (std::vector<int>{1, 2, 3, 4}));
}

TEST_F(QtBus, EightThreadsToFourWindowsEachMessageHandledOnceAndFreed) {
    constexpr int kThreads = 8;
    constexpr int kPerThread = 10000;
    constexpr int kWindows = 4;
    std::vector<std::unique_ptr<Window>> windows;
    for (int w = 0; w < kWindows; ++w) {
        windows.push_back(std::make_unique<Window>(bus));
        bus.subscribe(windows.back()->subscriberId, SeqMsg::kName, ykHandler<&Window::onSeq>);
    }
    std::atomic<int> refused{0};
    std::vector<std::thread> senders;
    for (int t = 0; t < kThreads; ++t)
        senders.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                auto* m = new SeqMsg(t, i);
                if (!bus.post(windows[static_cast<std::size_t>(i % kWindows)]->subscriberId, m)) {
                    ++refused;
                    delete m;
                }
            }
        });
    auto handled = [&] {
        std::size_t n = 0;
        for (auto& w : windows)
            n += w->received.size();
        return n;
    };
    // Deliveries run while the senders are still posting.
    ASSERT_TRUE(pumpUntil([&] { return handled() == std::size_t(kThreads) * kPerThread; }, 60s));
    for (auto& s : senders)
        s.join();
    EXPECT_EQ(refused.load(), 0);

    for (int w = 0; w < kWindows; ++w) {
        // Per sender, a window sees exactly that sender's messages for it, in order.
        std::vector<int> next(kThreads, w);
        for (auto [sender, seq] : windows[w]->received) {
            ASSERT_EQ(seq, next[sender]) << "window " << w << " sender " << sender;
            next[sender] += kWindows;
        }
        for (int t = 0; t < kThreads; ++t)
            EXPECT_GE(next[t], kPerThread);
        EXPECT_FALSE(windows[w]->wrongThread);
    }
}

TEST_F(QtBus, MessageBoxSentFromAWorkerReturnsThePressedButton) {
    Window frame(bus);
    bus.subscribe(frame.subscriberId, msg_message_box::kName, [](YkMsgObserver* o, YkMsg* m) {
        auto* box = static_cast<msg_message_box*>(m);
        auto* owner = static_cast<Window*>(o);
        // Press Yes as soon as the modal box is up.
        QTimer::singleShot(0, owner, [] {
            for (QWidget* w : QApplication::topLevelWidgets())
                if (auto* mb = qobject_cast<QMessageBox*>(w); mb && mb->isVisible())
                    mb->button(QMessageBox::Yes)->click();
        });
        box->result = ykMessageBox(owner, box->text, box->caption, box->style);
    });

    std::atomic<bool> returned{false};
    int result = 0;
    bool sent = false;
    std::int32_t countAfter = -1;
    std::thread worker([&] {
        auto* box = new msg_message_box(YkMsg::kKeep, "Replace the file?", "", YkMsgBox::kYesNo);
        sent = bus.send(frame.subscriberId, box);
        // Still alive: the keep flag leaves it to us.
        result = box->result;
        countAfter = box->refCount();
        delete box;
        returned = true;
    });
    ASSERT_TRUE(pumpUntil([&] { return returned.load(); }));
    worker.join();
    EXPECT_TRUE(sent);
    EXPECT_EQ(result, YkMsgBox::kIdYes);
    EXPECT_EQ(countAfter, 0);
}

// Enter picks the default button, which the style's default-button bits choose; a question about
// damaged data (Yes/No, default No) must not be answered Yes by a stray Enter.
TEST_F(QtBus, MessageBoxEnterPressesTheDefaultButtonOfTheStyle) {
    using namespace YkMsgBox;
    struct Case {
        int style;
        int expected;
    };
    const Case cases[] = {
        {kYesNo | kIconQuestion, kIdYes},
        {kYesNo | kIconQuestion | kDefButton2, kIdNo}, // 292
        {kOkCancel | kDefButton2, kIdCancel},
        {kYesNoCancel | kDefButton2, kIdNo},
        {kYesNoCancel | kDefButton3, kIdCancel},
        {kOk | kDefButton3, kIdOk}, // out of range: the first button
    };
    QWidget owner;
    for (const Case& c : cases) {
        QTimer::singleShot(0, &owner, [] {
            for (QWidget* w : QApplication::topLevelWidgets())
                if (auto* mb = qobject_cast<QMessageBox*>(w); mb && mb->isVisible()) {
                    QKeyEvent enter(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
                    QCoreApplication::sendEvent(mb, &enter);
                }
        });
        EXPECT_EQ(ykMessageBox(&owner, "Use it anyway?", "", c.style), c.expected) << "style " << c.style;
    }
}

// A handler that opens a modal loop (as the main frame does for its dialogs) must keep receiving
// what was already queued behind it: here a worker blocked in send, whose answer the handler awaits.
TEST_F(QtBus, HandlerRunningAModalLoopKeepsReceivingInOrder) {
    struct Modal : Window {
        using Window::Window;
        void onSeq(SeqMsg* m) {
            Window::onSeq(m);
            if (m->seq == 0) // the nested loop: like a modal dialog's, it runs until its work is done
                nestedLoopSawTheSend = pumpUntil([&] { return received.back().second == 100; }, 10s);
        }
        bool nestedLoopSawTheSend = false;
    };
    auto window = std::make_unique<Modal>(bus);
    const int id = window->subscriberId;
    bus.subscribe(id, SeqMsg::kName, ykHandler<&Modal::onSeq>);
    for (int i = 0; i < 4; ++i)
        ASSERT_TRUE(bus.post(id, new SeqMsg(0, i)));
    auto* last = new SeqMsg(1, 100);
    std::atomic<bool> sent{false};
    std::thread worker([&] { sent = bus.send(id, last); });
    while (last->refCount() == 0)
        std::this_thread::yield();
    // Counted means the worker is inside its hand-over; a writer-side call returns only after
    // that has ended, so the send is now queued behind the four posts before any of them runs.
    bus.subscribe(id, "unused", ykHandler<&Modal::onSeq>);

    EXPECT_TRUE(pumpUntil([&] { return window->received.size() == 5; }));
    std::vector<int> order;
    for (auto [sender, seq] : window->received)
        order.push_back(seq);
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 100}));
    EXPECT_TRUE(window->nestedLoopSawTheSend);
    window.reset(); // releases the worker should the send still be queued
    worker.join();
    EXPECT_TRUE(sent);
}

TEST_F(QtBus, SendOnTheWindowThreadRunsTheHandlerAtOnce) {
    Window window(bus);
    bus.subscribe(window.subscriberId, SeqMsg::kName, ykHandler<&Window::onSeq>);
    EXPECT_TRUE(bus.send(window.subscriberId, new SeqMsg(1, 1)));
    ASSERT_EQ(window.received.size(), 1u);
    EXPECT_EQ(g_liveMessages.load(), 0);
}

TEST_F(QtBus, DestroyedWindowReclaimsQueuedMessagesAndLeavesTheBus) {
    auto window = std::make_unique<Window>(bus);
    const int id = window->subscriberId;
    bus.subscribe(id, SeqMsg::kName, ykHandler<&Window::onSeq>);
    SeqMsg kept(9, 9, true); // its sender owns it: settled by the reclaim, never freed
    ASSERT_TRUE(bus.post(id, &kept));
    std::thread worker([&] {
        for (int i = 0; i < 100; ++i)
            bus.post(id, new SeqMsg(0, i));
    });
    worker.join();
    EXPECT_EQ(g_liveMessages.load(), 101);

    window.reset(); // nothing was delivered yet: all 101 carriers are still queued
    EXPECT_EQ(g_liveMessages.load(), 1);
    EXPECT_EQ(kept.refCount(), 0);
    EXPECT_EQ(bus.windowOf(id), nullptr);
    SeqMsg late(0, 0);
    EXPECT_FALSE(bus.post(id, &late));

    // A fresh window gets a new, higher id.
    Window next(bus);
    EXPECT_GT(next.subscriberId, id);
}

TEST_F(QtBus, HandlerThatDestroysItsOwnWindowLeavesTheRestReclaimed) {
    struct SelfClosing : Window {
        using Window::Window;
        void onSeq(SeqMsg* m) {
            Window::onSeq(m);
            if (m->seq == 1)
                delete this;
        }
    };
    auto* window = new SelfClosing(bus);
    const int id = window->subscriberId;
    bus.subscribe(id, SeqMsg::kName, ykHandler<&SelfClosing::onSeq>);
    for (int i = 0; i < 5; ++i)
        ASSERT_TRUE(bus.post(id, new SeqMsg(0, i)));
    ASSERT_TRUE(pumpUntil([&] { return bus.windowOf(id) == nullptr; }));
    EXPECT_EQ(g_liveMessages.load(), 0);
}

TEST_F(QtBus, SendToAWindowDestroyedWhileWaitingReturnsFalse) {
    auto window = std::make_unique<Window>(bus);
    const int id = window->subscriberId;
    bus.subscribe(id, SeqMsg::kName, ykHandler<&Window::onSeq>);
    auto* message = new SeqMsg(0, 0);
    std::atomic<int> result{-1};
    std::thread worker([&] { result = bus.send(id, message) ? 1 : 0; });
    // The bus counts the delivery before queuing it; once counted the carrier is in the queue.
    while (message->refCount() == 0)
        std::this_thread::yield();
    window.reset();
    worker.join();
    EXPECT_EQ(result.load(), 0);
    EXPECT_EQ(g_liveMessages.load(), 0); // not kept, so the reclaim freed it
}

TEST_F(QtBus, DeferredCallRunsOnTheWindowOrIsFreedWhenTheWindowIsGone) {
    auto window = std::make_unique<Window>(bus);
    auto value = std::make_shared<int>(42);
    std::thread worker([&] { EXPECT_TRUE(bus.defer(window.get(), &Window::onValue, value)); });
    worker.join();
    ASSERT_TRUE(pumpUntil([&] { return !window->deferred.empty(); }));
    EXPECT_EQ(window->deferred, std::vector<int>{42});
    EXPECT_EQ(value.use_count(), 1);

    // Queued and then dropped with the window.
    EXPECT_TRUE(bus.defer(window.get(), &Window::onValue, value));
    EXPECT_EQ(value.use_count(), 2);
    window.reset();
    EXPECT_EQ(value.use_count(), 1);

    // An object that still holds the id of a window the bus no longer knows: refused, and the
    // bound call freed at once.
    Window other(bus);
    int copyOfId = other.subscriberId;
    bus.unregisterSubscriber(copyOfId);
    EXPECT_FALSE(bus.defer(&other, &Window::onValue, value));
    EXPECT_EQ(value.use_count(), 1);
}

// Info bar work: run on a worker says where it is, complete ends the dialog with a code.
class Work : public YkInfoObserver {
public:
    explicit Work(MessageBus& bus, bool failStart = false) : m_bus(bus), m_failStart(failStart) {}
    void start() override {
        events.push_back("start");
        bool started = m_failStart ? startWork(m_bus, 0, [](std::function<void()>) { return false; })
                                   : startWork(m_bus, 17);
        if (!started)
            m_bus.post(infoBarId, new msg_end_dialog(-1));
    }
    void run(std::intptr_t argument) override {
        ranOnWorker = QThread::currentThread() != QCoreApplication::instance()->thread();
        m_bus.post(infoBarId, new msg_set_info("Working on " + std::to_string(argument)));
        events.push_back("run");
    }
    void complete(std::intptr_t argument) override {
        events.push_back("complete:" + std::to_string(argument));
        m_bus.post(infoBarId, new msg_end_dialog(static_cast<int>(argument) + 1));
    }
    void stop() override { events.push_back("stop"); }

    std::vector<std::string> events;
    bool ranOnWorker = false;

private:
    MessageBus& m_bus;
    bool m_failStart;
};

TEST_F(QtBus, InfoBarRunsItsWorkFromStartToCompleteAndEndsWithThePostedCode) {
    Window frame(bus); // subscriber 0 owns the dialog
    ASSERT_EQ(frame.subscriberId, 0);
    Work work(bus);
    YkInfoBar bar(bus, work, "Initializing, please wait...");
    EXPECT_EQ(bar.parentWidget(), &frame);
    EXPECT_EQ(bar.textLabel()->property("controlId").toInt(), YkInfoBar::kTextId);
    QTimer::singleShot(20000, &bar, [&] { bar.done(-99); }); // a lost message fails, never hangs
    QTimer::singleShot(0, &bar, [&] { bar.close(); });      // the user cannot cut the work off

    EXPECT_EQ(bar.run(), 18);
    EXPECT_EQ(work.events, (std::vector<std::string>{"start", "run", "complete:17", "stop"}));
    EXPECT_TRUE(work.ranOnWorker);
    EXPECT_EQ(bar.textLabel()->text(), QString("Working on 17"));
    EXPECT_EQ(bar.subscriberId, -1);
    EXPECT_NE(work.infoBarId, -1);
    SeqMsg late(0, 0);
    EXPECT_FALSE(bus.post(work.infoBarId, &late));
}

TEST_F(QtBus, InfoBarWhoseWorkCannotStartEndsCleanly) {
    Work work(bus, true);
    YkInfoBar bar(bus, work);
    EXPECT_EQ(bar.parentWidget(), nullptr); // no main frame registered
    QTimer::singleShot(20000, &bar, [&] { bar.done(-99); });
    EXPECT_EQ(bar.run(), -1);
    EXPECT_EQ(work.events, (std::vector<std::string>{"start", "stop"}));
}

} // namespace

int main(int argc, char** argv) {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
