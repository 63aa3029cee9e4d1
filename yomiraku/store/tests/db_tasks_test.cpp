// The task objects against a real file: batches of new tasks, image states, counters and lookups.
#include "store_fixture.h"

#include "store/db_tasks.h"

using namespace Yomiraku;

namespace {

TaskItem makeTask(const std::string& url, int images, const std::string& imagePrefix) {
    TaskItem task;
    task.url = url;
    // The name takes the text after the last slash; a url with no slash keeps all of it, since
    // npos + 1 wraps to 0.
    task.name = "Comic " + url.substr(url.rfind('/') + 1);
    task.cookie = "sid=1";
    task.headers = "X-Token: 9\nAccept: image/*";
    task.path = "/downloads/Comic/";
    // Every image starts with an empty ext and status 0, so the tests can check what an untouched
    // row reads back as.
    for (int i = 1; i <= images; ++i)
        task.images.push_back(
            {imagePrefix + std::to_string(i) + ".jpg", url, "00" + std::to_string(i), "", 0});
    return task;
}

} // namespace

// Opening in SetUp lets every test body queue tasks at once; a failed open stops the test there.
class TaskTest : public StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        ASSERT_TRUE(worker.Open(folder));
    }

    // Stores the tasks in one batch and returns whether the batch went in.
    bool add(std::vector<TaskItem*> tasks) {
        // A fresh batch object per call prepares its insert statements on this thread, against the
        // connection the fixture opened.
        CAddTask batch(worker);
        batch.tasks = std::move(tasks);
        worker.RunSync(batch);
        // This can be read here because RunSync returns only after the batch has run.
        return batch.succeeded;
    }

    std::vector<TaskRecord> loadTasks() {
        // LoadTasks appends, so each call starts from an empty list to keep earlier loads out of
        // the result.
        std::vector<TaskRecord> list;
        LoadTasks load(list);
        worker.RunSync(load);
        return list;
    }

    // Sets image states and waits until they are in (a sync task runs after every async one).
    void setImages(std::vector<SetImageStatus::Entry> entries) {
        worker.Submit(new SetImageStatus(std::move(entries)));
        GetFinishedTasks barrier;
        worker.RunSync(barrier);
    }
};

TEST_F(TaskTest, BatchStoresTasksWithImagesInOrder) {
    TaskItem a = makeTask("http://s/a", 3, "http://img/a");
    TaskItem b = makeTask("http://s/b", 2, "http://img/b");
    // Both tasks go into one empty table in a single batch, so their rowids come out consecutive
    // in batch order.
    ASSERT_TRUE(add({&a, &b}));
    ASSERT_GT(a.rowid, 0);
    ASSERT_EQ(b.rowid, a.rowid + 1);

    LoadTaskImages images(a.rowid);
    worker.RunSync(images);
    ASSERT_EQ(images.images.size(), 3u);
    EXPECT_EQ(images.images[0].url, "http://img/a1.jpg");
    EXPECT_EQ(images.images[2].target, "003");
    EXPECT_EQ(images.images[1].ref, "http://s/a");
    EXPECT_EQ(images.images[1].ext, "");
    EXPECT_EQ(images.images[1].status, kImagePending);

    const auto list = loadTasks();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[1].rowid, b.rowid);
    EXPECT_EQ(list[1].url, "http://s/b");
    EXPECT_EQ(list[1].name, "Comic b");
    EXPECT_EQ(list[1].cookie, "sid=1");
    EXPECT_EQ(list[1].headers, "X-Token: 9\nAccept: image/*");
    EXPECT_EQ(list[1].path, "/downloads/Comic/");
    EXPECT_EQ(list[1].status, kTaskWaiting) << "a new row has no Status";
}

// The rolled-back batch leaves Task2 with only the first url and Image2 with only its 2 images;
// none of the 4 images of fresh remain.
TEST_F(TaskTest, DuplicateUrlRollsBackTheWholeBatch) {
    TaskItem first = makeTask("http://s/a", 2, "http://img/a");
    ASSERT_TRUE(add({&first}));

    TaskItem fresh = makeTask("http://s/new", 4, "http://img/n");
    TaskItem again = makeTask("http://s/a", 1, "http://img/x");
    // fresh comes first and would insert on its own, but the duplicate after it still undoes it,
    // and both get rowid -1.
    EXPECT_FALSE(add({&fresh, &again}));
    EXPECT_EQ(fresh.rowid, -1);
    EXPECT_EQ(again.rowid, -1);
    EXPECT_EQ(rowsOf("SELECT url FROM Task2"), (std::vector<std::string>{"http://s/a"}));
    EXPECT_EQ(rowsOf("SELECT count(*) FROM Image2"), (std::vector<std::string>{"2"}));

    // The same object goes on working for the next batch.
    ASSERT_TRUE(add({&fresh}));
    // After the rollback, the same task gets a new rowid above the one already stored.
    EXPECT_GT(fresh.rowid, first.rowid);
}

// finished is marked finished with 2 done and 1 failed of 3 images. partly has a done image but
// stays waiting. empty is finished but has no images.
TEST_F(TaskTest, FinishedTasksCountDoneAndFailedImages) {
    TaskItem finished = makeTask("http://s/f", 3, "http://img/f");
    TaskItem partly = makeTask("http://s/p", 2, "http://img/p");
    TaskItem empty = makeTask("http://s/e", 0, "");
    ASSERT_TRUE(add({&finished, &partly, &empty}));
    setImages({{"http://img/f1.jpg", ".jpg", kImageDone},
               {"http://img/f2.jpg", ".png", kImageDone},
               {"http://img/f3.jpg", "", kImageFailed},
               {"http://img/p1.jpg", ".jpg", kImageDone}});
    // These updates run on the worker without waiting; the RunSync inside loadTasks is queued
    // behind them, so the list already sees both states.
    worker.Submit(new SetTaskStatus(finished.rowid, kTaskFinished));
    worker.Submit(new SetTaskStatus(empty.rowid, kTaskFinished));

    const auto list = loadTasks();
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].status, kTaskFinished);
    // The tuples are in the order total, done, failed.
    EXPECT_EQ(std::make_tuple(list[0].total, list[0].done, list[0].failed), std::make_tuple(3, 2, 1));
    EXPECT_EQ(list[1].status, kTaskWaiting);
    EXPECT_EQ(std::make_tuple(list[1].total, list[1].done, list[1].failed), std::make_tuple(0, 0, 0))
        << "counters are only read for finished tasks";
    EXPECT_EQ(std::make_tuple(list[2].total, list[2].done, list[2].failed), std::make_tuple(0, 0, 0));

    LoadTaskImages images(finished.rowid);
    worker.RunSync(images);
    EXPECT_EQ(images.doneCount, 2);
    EXPECT_EQ(images.failedCount, 1);
    // The ext comes from the entry, not from the url, so an image fetched from a ".jpg" address
    // can be stored as ".png".
    EXPECT_EQ(images.images[1].ext, ".png");
}

TEST_F(TaskTest, ImageStatusMatchesTheUrlInEveryTask) {
    TaskItem one = makeTask("http://s/1", 2, "http://img/shared");
    TaskItem two = makeTask("http://s/2", 1, "http://img/shared");
    ASSERT_TRUE(add({&one, &two}));

    setImages({{"http://img/shared1.jpg", ".webp", kImageDone}}); // a single entry runs without a transaction
    EXPECT_EQ(
        rowsOf("SELECT parent, status, ext FROM Image2 WHERE url='http://img/shared1.jpg' ORDER BY parent",
               3),
        (std::vector<std::string>{std::to_string(one.rowid) + "|2|.webp",
                                  std::to_string(two.rowid) + "|2|.webp"}));
    // shared2.jpg was not in the entries and still reads "~", like the unset Headers column in the
    // upgrade test, so only the exact url changed.
    EXPECT_EQ(rowsOf("SELECT status FROM Image2 WHERE url='http://img/shared2.jpg'"),
              (std::vector<std::string>{"~"}));
}

// Only clean is both finished and free of failed images. failed has one failed image, and waiting
// has all images done but was never marked finished.
TEST_F(TaskTest, FinishedTasksWithoutFailuresAreListed) {
    TaskItem clean = makeTask("http://s/clean", 2, "http://img/c");
    TaskItem failed = makeTask("http://s/failed", 2, "http://img/f");
    TaskItem waiting = makeTask("http://s/waiting", 1, "http://img/w");
    ASSERT_TRUE(add({&clean, &failed, &waiting}));
    setImages({{"http://img/c1.jpg", ".jpg", kImageDone},
               {"http://img/c2.jpg", ".jpg", kImageDone},
               {"http://img/f1.jpg", ".jpg", kImageDone},
               {"http://img/f2.jpg", "", kImageFailed},
               {"http://img/w1.jpg", ".jpg", kImageDone}});
    worker.Submit(new SetTaskStatus(clean.rowid, kTaskFinished));
    worker.Submit(new SetTaskStatus(failed.rowid, kTaskFinished));

    GetFinishedTasks finished;
    worker.RunSync(finished);
    EXPECT_EQ(finished.rowids, std::vector<int>{clean.rowid});
}

TEST_F(TaskTest, DeleteNameAndExploreFindTheirTask) {
    TaskItem keep = makeTask("http://s/keep", 2, "http://img/k");
    TaskItem drop = makeTask("http://s/drop", 3, "http://img/d");
    keep.path = "/downloads/\xe6\xbc\xab/";
    ASSERT_TRUE(add({&keep, &drop}));

    std::string explored;
    worker.Submit(new CExploreTask(keep.rowid, [&](const std::string& path) { explored = path; }));
    bool exploredMissing = false;
    // The callbacks write locals of this test; the RunSync calls below are queued after these
    // tasks, so each callback has run or been skipped before the checks.
    worker.Submit(new CExploreTask(9999, [&](const std::string&) { exploredMissing = true; }));
    // The unknown rowid 12345 sits beside a real one and does not stop drop from being deleted.
    worker.Submit(new CDeleteTasks({drop.rowid, 12345}));

    GetTaskName dropped(drop.rowid);
    worker.RunSync(dropped);
    // An empty name is what a deleted task reads back as.
    EXPECT_EQ(dropped.name, "");
    GetTaskName kept(keep.rowid);
    worker.RunSync(kept);
    EXPECT_EQ(kept.name, "Comic keep");
    // The folder reaches the callback byte for byte, including its bytes above 0x7f.
    EXPECT_EQ(explored, "/downloads/\xe6\xbc\xab/");
    EXPECT_FALSE(exploredMissing);
    // Only keep's rowid is left as a parent, so the images of drop went with it.
    EXPECT_EQ(rowsOf("SELECT DISTINCT parent FROM Image2"),
              (std::vector<std::string>{std::to_string(keep.rowid)}));
}
