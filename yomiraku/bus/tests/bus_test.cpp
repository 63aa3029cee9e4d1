// The bus tables and the counting, without any toolkit: a window here is a queue that the test
// drains by hand, so every delivery can be checked one step at a time.
#include "bus/info_observer.h"
#include "bus/message_bus.h"
#include "bus/messages.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// A message that reports its own deletion.
class ProbeMsg : public YkMsg {
public:
    static constexpr const char* kName = "probe";
    // Bumps the caller's counter when destroyed, so a test sees exactly when the bus freed a
    // message; the counter must outlive the message, and keep is passed on to YkMsg.
    explicit ProbeMsg(int* deleted, bool keep = false) : YkMsg(kName, keep), m_deleted(deleted) {}
    ~ProbeMsg() override { ++*m_deleted; }

private:
    int* m_deleted;
};

// Stands in for a toolkit window: hand-overs pile up in a locked deque and run only when a test
// calls deliverOne, on whichever thread calls it.
class QueueWindow : public YkMsgWindow {
public:
    // Locked because a sending thread or startWork's thread may post while the test thread drains
    // the queue.
    void post(YkDelivery&& delivery) override {
        std::lock_guard guard(m_mutex);
        m_queue.push_back(std::move(delivery));
    }
    // Always false, so no caller counts as being on this window's thread and, as the tests expect,
    // every hand-over lands in the queue instead of running at once.
    bool isOwnThread() const override { return false; }

    // Runs the oldest queued delivery through the bus's receive step; false when none is queued.
    bool deliverOne(MessageBus& bus) {
        std::unique_lock guard(m_mutex);
        if (m_queue.empty())
            return false;
        YkDelivery delivery(std::move(m_queue.front()));
        m_queue.pop_front();
        // The lock is released before the handler runs, because a handler that posts back to this
        // window would otherwise block on the non-recursive mutex it already holds.
        guard.unlock();
        bus.receive(delivery, *this);
        return true;
    }
    int deliverAll(MessageBus& bus) {
        int n = 0;
        while (deliverOne(bus))
            ++n;
        return n;
    }
    // Drops every queued delivery unhandled, as a destroyed window's queue is dropped.
    void drop() {
        std::lock_guard guard(m_mutex);
        // Clearing destroys each YkDelivery; the tests expect that to free a message without the
        // keep flag and to take a kept one's count back to zero.
        m_queue.clear();
    }
    std::size_t size() {
        std::lock_guard guard(m_mutex);
        return m_queue.size();
    }

private:
    std::mutex m_mutex;
    std::deque<YkDelivery> m_queue;
};

struct Receiver : YkMsgObserver {
    std::vector<std::string> log; // "<handler>:<refCount seen by the handler>"
    void first(YkMsg* m) { log.push_back("first:" + std::to_string(m->refCount())); }
    void second(YkMsg* m) { log.push_back("second:" + std::to_string(m->refCount())); }
    void takeValue(std::shared_ptr<int> value) { log.push_back("deferred:" + std::to_string(*value)); }
};

// Adapters with the bus's handler shape; the cast holds only for observers that are Receiver
// objects, which is all these tests subscribe.
void first(YkMsgObserver* o, YkMsg* m) { static_cast<Receiver*>(o)->first(m); }
void second(YkMsgObserver* o, YkMsg* m) { static_cast<Receiver*>(o)->second(m); }

struct Subscriber {
    QueueWindow window;
    Receiver receiver;
    int id = -1;
    void attach(MessageBus& bus) { id = bus.registerSubscriber(&window, &receiver); }
};

TEST(MessageBus, DoubleSubscriptionGetsOnePostButTwoBroadcasts) {
    MessageBus bus;
    Subscriber s;
    s.attach(bus);
    ASSERT_TRUE(bus.subscribe(s.id, ProbeMsg::kName, first));
    ASSERT_TRUE(bus.subscribe(s.id, ProbeMsg::kName, second));
    int deleted = 0;

    // A post goes to the first matching entry only: one delivery, counted once, so first sees 1
    // and the message is freed after it.
    ASSERT_TRUE(bus.post(s.id, new ProbeMsg(&deleted)));
    EXPECT_EQ(s.window.deliverAll(bus), 1);
    EXPECT_EQ(s.receiver.log, (std::vector<std::string>{"first:1"}));
    EXPECT_EQ(deleted, 1);

    s.receiver.log.clear();
    // A broadcast counts both entries up front: first sees 2, second sees 1, and the message is
    // deleted only after second, bringing deleted to 2.
    ASSERT_TRUE(bus.broadcast(new ProbeMsg(&deleted)));
    EXPECT_EQ(s.window.deliverAll(bus), 2);
    EXPECT_EQ(s.receiver.log, (std::vector<std::string>{"first:2", "second:1"}));
    EXPECT_EQ(deleted, 2);
}

TEST(MessageBus, BroadcastFreesTheMessageOnlyAfterTheLastHandler) {
    MessageBus bus;
    Subscriber subs[3];
    for (auto& s : subs) {
        s.attach(bus);
        bus.subscribe(s.id, ProbeMsg::kName, first);
    }
    int deleted = 0;
    auto* message = new ProbeMsg(&deleted);
    ASSERT_TRUE(bus.broadcast(message));
    EXPECT_EQ(message->refCount(), 3);
    // Deliver out of subscription order: freeing must follow the count, not the order.
    for (int i : {2, 0}) {
        ASSERT_TRUE(subs[i].window.deliverOne(bus));
        EXPECT_EQ(deleted, 0);
    }
    ASSERT_TRUE(subs[1].window.deliverOne(bus));
    EXPECT_EQ(deleted, 1);
    EXPECT_EQ(subs[2].receiver.log, (std::vector<std::string>{"first:3"}));
    EXPECT_EQ(subs[1].receiver.log, (std::vector<std::string>{"first:1"}));
}

TEST(MessageBus, RefusedHandOversLeaveTheMessageWithTheCaller) {
    MessageBus bus;
    Subscriber s;
    s.attach(bus);
    bus.subscribe(s.id, "other", first);
    int deleted = 0;
    // On the stack and not kept: any case that took ownership would free it and bump deleted.
    ProbeMsg message(&deleted);

    struct Case {
        const char* what;
        bool result;
    };
    // Every call runs while the array is built, in order, before any check; the window subscribed
    // only "other", so the probe name is unknown to it.
    const Case cases[] = {
        {"post to an unknown id", bus.post(s.id + 1, &message)},
        {"post to a window without the name", bus.post(s.id, &message)},
        {"post to a negative id", bus.post(-1, &message)},
        {"send to an unknown id", bus.send(s.id + 1, &message)},
        {"send to a window without the name", bus.send(s.id, &message)},
        {"broadcast of a name nobody subscribed", bus.broadcast(&message)},
        {"post of a null message", bus.post(s.id, nullptr)},
        {"defer of a null call", bus.deferCall(s.id, nullptr)},
    };
    for (const Case& c : cases)
        EXPECT_FALSE(c.result) << c.what;
    EXPECT_EQ(message.refCount(), 0);
    EXPECT_EQ(s.window.size(), 0u);
    EXPECT_EQ(deleted, 0);

    EXPECT_FALSE(bus.subscribe(s.id + 1, ProbeMsg::kName, first)) << "subscribing an unknown id";
    EXPECT_FALSE(bus.subscribe(s.id, ProbeMsg::kName, nullptr)) << "subscribing a null handler";
    // A null window is refused with -1 instead of an id.
    EXPECT_EQ(bus.registerSubscriber(nullptr, &s.receiver), -1);
}

TEST(MessageBus, IdsAreNeverReusedAndUnregisterClearsEverything) {
    MessageBus bus;
    Subscriber a, b, c;
    a.attach(bus);
    b.attach(bus);
    EXPECT_EQ(a.id, 0);
    EXPECT_EQ(b.id, 1);
    EXPECT_EQ(a.receiver.subscriberId, 0);
    bus.subscribe(a.id, ProbeMsg::kName, first);
    bus.subscribe(b.id, ProbeMsg::kName, first);
    bus.subscribe(a.id, ProbeMsg::kName, second);

    int oldA = a.id;
    // Unregistering clears the receiver's id to -1 and removes both of a's entries.
    bus.unregisterSubscriber(a.receiver.subscriberId);
    EXPECT_EQ(a.receiver.subscriberId, -1);
    EXPECT_EQ(bus.windowOf(oldA), nullptr);
    EXPECT_EQ(bus.objectOf(oldA), nullptr);
    EXPECT_EQ(bus.objectOf(b.id), &b.receiver);

    // Ids keep rising: the freed 0 is not handed to c.
    c.attach(bus);
    EXPECT_EQ(c.id, 2);

    int deleted = 0;
    ProbeMsg kept(&deleted);
    EXPECT_FALSE(bus.post(oldA, &kept));
    // Only b still subscribes, so only b's queue gets the broadcast and its one run frees the
    // message.
    ASSERT_TRUE(bus.broadcast(new ProbeMsg(&deleted)));
    EXPECT_EQ(a.window.size(), 0u);
    EXPECT_EQ(b.window.deliverAll(bus), 1);
    EXPECT_EQ(deleted, 1);
}

TEST(MessageBus, DroppedAndStaleDeliveriesAreSettledWithoutTheirHandler) {
    MessageBus bus;
    Subscriber s;
    s.attach(bus);
    bus.subscribe(s.id, ProbeMsg::kName, first);
    int deleted = 0;
    int keptDeleted = 0;
    ProbeMsg kept(&keptDeleted, true);

    // A window destroyed with carriers in its queue.
    bus.post(s.id, new ProbeMsg(&deleted));
    bus.post(s.id, new ProbeMsg(&deleted));
    bus.post(s.id, &kept);
    // Dropping the three queued carriers frees the two heap messages and settles the kept one's
    // count without deleting it.
    s.window.drop();
    EXPECT_EQ(deleted, 2);
    EXPECT_EQ(keptDeleted, 0);
    EXPECT_EQ(kept.refCount(), 0);

    // A window that unregistered while carriers were on their way.
    bus.post(s.id, new ProbeMsg(&deleted));
    // The carrier is already queued when the id goes away; deliverAll still runs it, but no
    // handler is called and the message is only freed.
    bus.unregisterSubscriber(s.receiver.subscriberId);
    EXPECT_EQ(s.window.deliverAll(bus), 1);
    EXPECT_TRUE(s.receiver.log.empty());
    EXPECT_EQ(deleted, 3);
}

TEST(MessageBus, DeferredCallRunsOnDeliveryOrIsFreedWhenRefused) {
    MessageBus bus;
    Subscriber s;
    s.attach(bus);
    auto value = std::make_shared<int>(7);

    // defer binds a copy of the shared pointer into the queued call, hence the second owner until
    // the call runs.
    ASSERT_TRUE(bus.defer(&s.receiver, &Receiver::takeValue, value));
    EXPECT_EQ(value.use_count(), 2);
    EXPECT_TRUE(s.receiver.log.empty());
    s.window.deliverAll(bus);
    EXPECT_EQ(s.receiver.log, (std::vector<std::string>{"deferred:7"}));
    EXPECT_EQ(value.use_count(), 1);

    bus.unregisterSubscriber(s.receiver.subscriberId);
    // Refused for the unregistered receiver; the bound copy is released at once, so the count
    // stays 1.
    EXPECT_FALSE(bus.defer(&s.receiver, &Receiver::takeValue, value));
    EXPECT_EQ(value.use_count(), 1);

    // Queued, then dropped with the window: the bound argument goes with it.
    Subscriber t;
    t.attach(bus);
    ASSERT_TRUE(bus.defer(&t.receiver, &Receiver::takeValue, value));
    t.window.drop();
    EXPECT_EQ(value.use_count(), 1);
}

TEST(MessageBus, SendWaitsForTheWindowThreadAndSeesTheAnswer) {
    MessageBus bus;
    Subscriber s;
    s.attach(bus);
    bus.subscribe(s.id, msg_message_box::kName, [](YkMsgObserver*, YkMsg* m) {
        static_cast<msg_message_box*>(m)->result = YkMsgBox::kIdYes;
    });
    std::atomic<bool> stop{false};
    // Plays the window thread: it drains the queue while send blocks on the test thread; yield
    // keeps the spin from hogging a core.
    std::thread windowThread([&] {
        while (!stop)
            if (!s.window.deliverOne(bus))
                std::this_thread::yield();
    });
    // Kept, so the box outlives the send and its result can be read; the count is back to zero
    // once send returns.
    msg_message_box box(YkMsg::kKeep, "Overwrite?", "", YkMsgBox::kYesNo);
    EXPECT_TRUE(bus.send(s.id, &box));
    EXPECT_EQ(box.result, YkMsgBox::kIdYes);
    EXPECT_EQ(box.refCount(), 0);
    stop = true;
    windowThread.join();

    // A send whose carrier is dropped returns false instead of waiting for ever.
    std::thread dropper([&] {
        // Waits until the send's carrier is queued, so the drop destroys it rather than racing the
        // post.
        while (s.window.size() == 0)
            std::this_thread::yield();
        s.window.drop();
    });
    msg_message_box lost(YkMsg::kKeep, "Lost");
    EXPECT_FALSE(bus.send(s.id, &lost));
    EXPECT_EQ(lost.result, -1);
    dropper.join();
}

TEST(Messages, FixedNamesAndDefaults) {
    EXPECT_EQ(msg_task_progress(1, 2, 3, 4).name(), "task_progress");
    EXPECT_EQ(msg_zip_progress(1, 2, 3).name(), "zip_progress");
    EXPECT_EQ(msg_update_favorite("http://a/").name(), "update_favorite");
    msg_add_tab tab(nullptr);
    EXPECT_EQ(tab.imageIndex, 6);
    msg_message_box posted("hello");
    // Without kKeep a box is not kept, gets the information icon and a result of -1 until
    // answered.
    EXPECT_FALSE(posted.keep());
    EXPECT_EQ(posted.style, YkMsgBox::kIconInformation);
    EXPECT_EQ(posted.result, -1);
    msg_message_box sent(YkMsg::kKeep, "hello", "caption");
    EXPECT_TRUE(sent.keep());
    EXPECT_EQ(sent.caption, "caption");
    EXPECT_EQ(sent.refCount(), 0);

    YkTextLookup lookup = [](std::string_view section, std::string_view key) {
        return std::string(section) + "/" + std::string(key);
    };
    // The test lookup joins section and key with a slash, so the text shows msg_set_info asked the
    // Infos section for the key.
    EXPECT_EQ(msg_set_info(lookup, "Searching").text, "Infos/Searching");
    EXPECT_EQ(msg_set_info("literal").text, "literal");
}

TEST(Messages, GrabRequestRefusesADuplicateVolumeInOneGroup) {
    msg_grab grab;
    EXPECT_EQ(grab.addGroup(nullptr, "A"), 0);
    EXPECT_EQ(grab.addGroup(nullptr, "B"), 1);
    EXPECT_TRUE(grab.addVolume(0, "Vol 1", "http://x/1"));
    // The same URL under another name in the same group is refused; another group may hold it.
    EXPECT_FALSE(grab.addVolume(0, "Vol 1 again", "http://x/1"));
    EXPECT_TRUE(grab.addVolume(1, "Vol 1", "http://x/1"));
    EXPECT_FALSE(grab.addVolume(2, "Vol", "http://x/2"));
    EXPECT_FALSE(grab.addVolume(-1, "Vol", "http://x/2"));
    ASSERT_EQ(grab.groups[0].volumes.size(), 1u);
    EXPECT_EQ(grab.groups[0].volumes[0].name, "Vol 1");
}

struct CountingWork : YkInfoObserver {
    // Atomic because run executes on the work thread while the test thread reads it.
    std::atomic<int> runs{0};
    std::vector<std::intptr_t> completed;
    void run(std::intptr_t) override { ++runs; }
    void complete(std::intptr_t argument) override { completed.push_back(argument); }
    void start() override {}
    void stop() override {}
};

TEST(InfoObserver, StartWorkRunsThenReportsToTheInfoBarOrFailsCleanly) {
    MessageBus bus;
    Subscriber bar;
    bar.attach(bus);
    bus.subscribe(bar.id, msg_async_work::kName, [](YkMsgObserver*, YkMsg* m) {
        auto* work = static_cast<msg_async_work*>(m);
        work->work->complete(work->argument);
    });
    CountingWork work;
    work.infoBarId = bar.id;

    EXPECT_FALSE(work.startWork(bus, 5, [](std::function<void()>) { return false; }));
    EXPECT_EQ(work.runs, 0);

    ASSERT_TRUE(work.startWork(bus, 9));
    // The message reaches the queue only after run, so once it is queued runs is 1.
    while (bar.window.size() == 0)
        std::this_thread::yield();
    EXPECT_EQ(work.runs, 1);
    // The subscribed handler plays the info bar by calling complete with the argument from the
    // message, 9 here.
    bar.window.deliverAll(bus);
    EXPECT_EQ(work.completed, (std::vector<std::intptr_t>{9}));

    // With the info bar gone the finished work's message is freed by the work thread.
    bus.unregisterSubscriber(bar.receiver.subscriberId);
    ASSERT_TRUE(work.startWork(bus, 1, [](std::function<void()> job) {
        job(); // synchronously, so the test sees the end of the job
        return true;
    }));
    EXPECT_EQ(work.runs, 2);
}

} // namespace
