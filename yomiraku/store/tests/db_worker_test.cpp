// The database worker on real files: schema upgrades at open, files that are not databases, the
// settings cache against Config2, and many threads waiting on the worker at once.
#include "store_fixture.h"

#include "settings/settings_cache.h"
#include "store/db_tasks.h"

#include <atomic>
#include <csignal>
#include <fstream>
#include <random>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace Yomiraku;

namespace {

// Reads the whole file as raw bytes; a file that cannot be opened reads as an empty string.
std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The default open mode truncates, so the file holds exactly these bytes afterwards.
void writeFile(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

} // namespace

// On a fresh file the cached defaults are served from memory, and Config2 stays empty until Close
// writes the four cached keys.
TEST_F(StoreTest, FreshFileCachesDefaultsAndWritesThemOnlyAtClose) {
    ASSERT_TRUE(worker.Open(folder));

    const auto defaults = cachedSettingDefaults(folder);
    EXPECT_EQ(worker.GetSetting("RenameType"), "1");
    EXPECT_EQ(worker.GetSetting("AutoPacking"), "0");
    // The default download folder is folder/"Download" with a trailing "/", and Open creates it.
    EXPECT_EQ(worker.GetSetting("DownloadFolder"), (folder / "Download").string() + "/");
    EXPECT_EQ(worker.GetSetting("HideImport"), defaults.at("HideImport"));
    EXPECT_TRUE(fs::is_directory(folder / "Download"));
    EXPECT_TRUE(fs::is_directory(folder / "CoverCache"));
    EXPECT_EQ(rowsOf("SELECT name FROM sqlite_master WHERE type='table' ORDER BY name"),
              (std::vector<std::string>{"Config2", "CoverCache2", "FavVolumes2", "Image2", "MangaInfo2",
                                        "ScriptCache2", "Task2"}));
    // Config2 is still empty here because cached values reach the file only at Close.
    EXPECT_TRUE(rowsOf("SELECT key FROM Config2").empty());

    worker.Close();
    // Each row is given as its two columns joined by "|".
    EXPECT_EQ(rowsOf("SELECT key, value FROM Config2 ORDER BY key", 2),
              (std::vector<std::string>{"AutoPacking|0", "DownloadFolder|" + defaults.at("DownloadFolder"),
                                        "HideImport|" + defaults.at("HideImport"), "RenameType|1"}));
}

// The old layout lacks Task2.Headers and Image2.ext. The ALTER statements add them with NULL ("~")
// in existing rows. A second open finds every table and column present, so sqlite_master must not
// change.
TEST_F(StoreTest, OlderLayoutGainsColumnsAndCurrentLayoutStaysAsItIs) {
    execute("CREATE TABLE Task2(url TEXT PRIMARY KEY, Name TEXT, Cookie TEXT, Path TEXT, Status NUMERIC);"
            "CREATE TABLE Image2(url TEXT, ref TEXT, target TEXT, status NUMERIC, parent NUMERIC);"
            "INSERT INTO Task2 VALUES('http://a/v1', 'A v1', 'c=1', '/d/A_v1/', 2);"
            "INSERT INTO Image2 VALUES('http://a/1.jpg', 'http://a/v1', '001', 2, 1);");
    ASSERT_TRUE(worker.Open(folder));
    worker.Close();

    EXPECT_EQ(rowsOf("SELECT name FROM pragma_table_info('Task2') ORDER BY cid"),
              (std::vector<std::string>{"url", "Name", "Cookie", "Path", "Status", "Headers"}));
    EXPECT_EQ(rowsOf("SELECT name FROM pragma_table_info('Image2') ORDER BY cid"),
              (std::vector<std::string>{"url", "ref", "target", "status", "parent", "ext"}));
    EXPECT_EQ(rowsOf("SELECT rowid, url, Headers FROM Task2", 3),
              (std::vector<std::string>{"1|http://a/v1|~"}));
    EXPECT_EQ(rowsOf("SELECT url, parent, ext FROM Image2", 3),
              (std::vector<std::string>{"http://a/1.jpg|1|~"}));

    // The snapshot includes each object's sql text, so any statement the second open changed would
    // show.
    const auto schema = rowsOf("SELECT type, name, sql FROM sqlite_master ORDER BY name", 3);
    ASSERT_TRUE(worker.Open(folder));
    worker.Close();
    EXPECT_EQ(rowsOf("SELECT type, name, sql FROM sqlite_master ORDER BY name", 3), schema);
}

// The rows hold NULLs and a url repeated under two parents, so the copy through the temporary
// table must keep each value, in rowid order, after both indexes are gone.
TEST_F(StoreTest, IndexOnImage2IsDroppedAndEveryRowKept) {
    execute("CREATE TABLE Image2(url TEXT, ref TEXT, target TEXT, status NUMERIC, parent NUMERIC, ext TEXT);"
            "CREATE INDEX ImageParent ON Image2(parent);"
            "CREATE UNIQUE INDEX ImageUrl ON Image2(url, parent);"
            "INSERT INTO Image2 VALUES('u1', 'r', 't1', 2, 1, '.jpg');"
            "INSERT INTO Image2 VALUES('u2', 'r', 't2', 3, 1, NULL);"
            "INSERT INTO Image2 VALUES('u1', 'r', 't1', NULL, 2, NULL);");
    const auto before = rowsOf("SELECT url, ref, target, status, parent, ext FROM Image2 ORDER BY rowid", 6);
    ASSERT_EQ(before.size(), 3u);

    ASSERT_TRUE(worker.Open(folder));
    worker.Close();

    EXPECT_TRUE(rowsOf("SELECT name FROM sqlite_master WHERE type='index' AND tbl_name='Image2'").empty());
    EXPECT_EQ(rowsOf("SELECT url, ref, target, status, parent, ext FROM Image2 ORDER BY rowid", 6), before);
}

TEST_F(StoreTest, FileThatIsNotADatabaseFailsOpenAndIsLeftAlone) {
    // A fixed seed gives the same noise on every run.
    std::mt19937 random(7);
    std::string noise(8192, '\0');
    for (char& byte : noise)
        byte = static_cast<char>(random());
    const struct {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"random bytes", noise},
        {"short text", "hello, world\n"},
        {"a damaged header", std::string("SQLite format 3\0", 16) + std::string(84, '\x7f') + noise},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(dbFile(), c.bytes);
        DBWorker store;
        EXPECT_FALSE(store.Open(folder));
        // Unchanged bytes show that the failed open wrote nothing.
        EXPECT_EQ(readFile(dbFile()), c.bytes);
        // With no worker running, the sync read's completion is signalled at once by push, so this
        // returns "" instead of blocking.
        EXPECT_EQ(store.GetSetting("MinToTray"), "");
    }

    fs::remove(dbFile());
    // A folder in the file's place must also fail rather than be replaced.
    fs::create_directory(dbFile());
    EXPECT_FALSE(DBWorker().Open(folder)) << "a folder in the file's place";
    fs::remove(dbFile());

    writeFile(dbFile(), "");
    ASSERT_TRUE(worker.Open(folder)) << "an empty file is a new database";
    EXPECT_EQ(worker.GetSetting("RenameType"), "1");
}

// MinToTray is not a cached key and is written through. AutoPacking and RenameType are cached and
// change only in memory until Close.
TEST_F(StoreTest, CachedKeysChangeInMemoryAndOtherKeysAreWrittenThrough) {
    ASSERT_TRUE(worker.Open(folder));
    worker.SetSetting("MinToTray", "1");
    worker.SetSetting("AutoPacking", "1");
    worker.SetSetting("RenameType", "3");

    // A synchronous read is queued behind the write, so the row is in the file once it returns.
    EXPECT_EQ(worker.GetSetting("MinToTray"), "1");
    EXPECT_EQ(rowsOf("SELECT key, value FROM Config2", 2), (std::vector<std::string>{"MinToTray|1"}));
    EXPECT_EQ(worker.GetSetting("AutoPacking"), "1");
    // The cached "3" is parsed here, not read from the file.
    EXPECT_EQ(worker.GetSettingInt("RenameType", 1), 3);

    worker.Close();
    EXPECT_EQ(rowsOf("SELECT value FROM Config2 WHERE key IN ('AutoPacking', 'RenameType') ORDER BY key"),
              (std::vector<std::string>{"1", "3"}));
    // The same object opens again after Close, which has joined its worker thread. The values
    // reach the new cache from Config2.
    ASSERT_TRUE(worker.Open(folder));
    EXPECT_EQ(worker.GetSetting("AutoPacking"), "1");
    EXPECT_EQ(worker.GetSetting("RenameType"), "3");
    EXPECT_EQ(worker.GetSetting("MinToTray"), "1");
}

TEST_F(StoreTest, SettingValuesReadAsNumbersAndWideText) {
    ASSERT_TRUE(worker.Open(folder));
    EXPECT_EQ(worker.GetSetting("FastCheck"), "") << "a tip never dismissed has no row";
    EXPECT_EQ(worker.GetSettingInt("FastCheck", 0), 0);
    // No row means an empty value, so the fallback is returned.
    EXPECT_EQ(worker.GetSettingInt("ShowRecommended", 1), 1);

    const struct {
        const char* stored;
        int expected;
    } numbers[] = {{"12abc", 12}, {"  -3", -3}, {"+7", 7}, {"abc", 0}, {"99999999999", 2147483647}};
    for (const auto& n : numbers) {
        // Number is not cached, so each write goes to the worker. The sync read inside
        // GetSettingInt is queued behind it and sees the newest value.
        worker.SetSetting("Number", n.stored);
        EXPECT_EQ(worker.GetSettingInt("Number", 42), n.expected) << n.stored;
    }

    std::u16string wide = u"unchanged";
    // On an empty value, GetSettingWide returns false and leaves the string as it was.
    EXPECT_FALSE(worker.GetSettingWide("Missing", wide));
    EXPECT_EQ(wide, u"unchanged");
    // DownloadFolder is cached, so the UTF-16 text is converted to UTF-8 and kept in memory.
    worker.SetSettingWide("DownloadFolder", u"/home/\u6f2b\u753b/");
    EXPECT_EQ(worker.GetSetting("DownloadFolder"), "/home/\xe6\xbc\xab\xe7\x94\xbb/");
    ASSERT_TRUE(worker.GetSettingWide("DownloadFolder", wide));
    EXPECT_EQ(wide, u"/home/\u6f2b\u753b/");

    worker.SetSetting("Downloader", "\xc2\xfe\xbb\xad", 936); // GBK bytes of the two characters
    // The converted bytes match the UTF-8 produced from the UTF-16 value above.
    EXPECT_EQ(worker.GetSetting("Downloader"), "\xe6\xbc\xab\xe7\x94\xbb");
}

// The child writes one written-through key and one cached key, then is killed, so Close never
// runs. Only the written-through row survives, and the cached AutoPacking falls back to its
// default "0".
TEST_F(StoreTest, KilledProcessKeepsWrittenThroughKeysButLosesCachedChanges) {
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    // The child leaves through _exit or by being killed, so it never runs the destructors and
    // Close of the parent's copies.
    if (child == 0) {
        DBWorker store;
        // Exiting without writing to the pipe makes the parent's read return 0 and fail with its
        // message.
        if (!store.Open(folder)) _exit(2);
        store.SetSetting("MinToTray", "1");
        store.SetSetting("AutoPacking", "1");
        store.GetSetting("ShowRecommended"); // returns only after the write before it has run
        (void)!write(ready[1], "k", 1);
        for (;;)
            pause();
    }
    // The parent closes its write end so the read sees end of file, rather than blocking, if the
    // child exits without writing.
    close(ready[1]);
    char signal = 0;
    ASSERT_EQ(read(ready[0], &signal, 1), 1) << "the child could not open the database";
    close(ready[0]);
    kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // A signal as the cause of death shows the child did not exit normally.
    ASSERT_TRUE(WIFSIGNALED(status));

    EXPECT_EQ(rowsOf("SELECT key, value FROM Config2", 2), (std::vector<std::string>{"MinToTray|1"}));
    ASSERT_TRUE(worker.Open(folder));
    EXPECT_EQ(worker.GetSetting("AutoPacking"), "0");
}

namespace {

// Records on which thread it ran and what a settings read from inside a task sees.
struct ReadSettingFromWorker : YkDBTask {
    explicit ReadSettingFromWorker(DBWorker& worker) : YkDBTask(false), worker(worker) {}
    void Run(NbDatabase*) override {
        thread = std::this_thread::get_id();
        // MinToTray is not cached, so GetSetting calls RunSync. On the worker thread, RunSync runs
        // the read directly instead of queueing it and waiting on itself.
        value = worker.GetSetting("MinToTray");
    }
    DBWorker& worker;
    std::thread::id thread;
    std::string value;
};

struct CountedTask : YkDBTask {
    // alive counts live instances. autoDelete is true, so the worker, or push once the worker has
    // stopped, must destroy each one.
    explicit CountedTask(std::atomic<int>& alive) : YkDBTask(true), alive(alive) { ++alive; }
    ~CountedTask() override { --alive; }
    void Run(NbDatabase*) override {}
    std::atomic<int>& alive;
};

} // namespace

TEST_F(StoreTest, TasksReadingSettingsOnTheWorkerDoNotWaitForThemselves) {
    ASSERT_TRUE(worker.Open(folder));
    worker.SetSetting("MinToTray", "1");
    ReadSettingFromWorker task(worker);
    worker.RunSync(task);
    // A different thread id shows the task ran on the worker, not on the caller.
    EXPECT_NE(task.thread, std::this_thread::get_id());
    EXPECT_EQ(task.value, "1");
}

TEST_F(StoreTest, TasksAfterCloseNeitherRunNorLeak) {
    std::atomic<int> alive{0};
    ASSERT_TRUE(worker.Open(folder));
    for (int i = 0; i < 50; ++i)
        worker.Submit(new CountedTask(alive));
    // Close queues the stop marker behind the 50 tasks, so each one runs and is destroyed before
    // the worker ends.
    worker.Close();
    EXPECT_EQ(alive, 0) << "queued tasks run and are destroyed before the worker stops";

    // After Close, push no longer accepts tasks and destroys this one at once.
    worker.Submit(new CountedTask(alive));
    EXPECT_EQ(alive, 0);
    ReadSettingFromWorker late(worker);
    worker.RunSync(late);
    EXPECT_EQ(late.thread, std::thread::id()) << "did not run, and did not hang";
}

// Each thread reads its own task and key. Writes come every 50 rounds, so the expected value is
// round - round % 50; for example, round 137 expects "100". Keys named "Key" plus a number are not
// cached, so each write goes to the worker ahead of that thread's read.
TEST_F(StoreTest, SixteenThreadsWaitingAtOnceEachGetTheirOwnResult) {
    ASSERT_TRUE(worker.Open(folder));
    constexpr int kThreads = 16;
    std::vector<TaskItem> items(kThreads);
    // All 16 volumes, without images, go in as one batch before any thread starts.
    CAddTask add(worker);
    for (int i = 0; i < kThreads; ++i) {
        items[i].url = "http://site/v" + std::to_string(i);
        items[i].name = "Volume " + std::to_string(i);
        add.tasks.push_back(&items[i]);
    }
    worker.RunSync(add);
    ASSERT_TRUE(add.succeeded);

    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            // Each write is a commit to disk, so only a few; the reads are what pile up waiting.
            const std::string key = "Key" + std::to_string(i);
            for (int round = 0; round < 200; ++round) {
                if (round % 50 == 0) worker.SetSetting(key, std::to_string(round));
                GetTaskName name(items[i].rowid);
                worker.RunSync(name);
                // Mismatches are counted across threads and checked once after all have joined.
                if (name.name != items[i].name) ++wrong;
                if (worker.GetSetting(key) != std::to_string(round - round % 50)) ++wrong;
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(wrong, 0);
}

namespace {

struct NothingTask : YkDBTask {
    NothingTask() : YkDBTask(false) {}
    void Run(NbDatabase*) override {}
};

// Fills the stack just below the caller with junk, where the frame of the RunSync that has just
// returned used to be.
[[gnu::noinline]] void scribbleStack() {
    // volatile keeps the writes from being dropped, and noinline keeps them in a frame of their
    // own below the caller.
    volatile unsigned char junk[512];
    for (auto& byte : junk)
        byte = 0xFF;
}

} // namespace

// A waiter owns its completion and reuses that stack memory the moment RunSync returns, so the
// worker must be finished with the completion before the waiter can return. Helgrind reports the
// fault every time; here it shows as a hang or a crash when the worker loses the race.
TEST_F(StoreTest, WaitersReuseTheirStackAsSoonAsTheirTaskHasRun) {
    // Four threads each run 5000 sync tasks. Each waiter's completion dies when RunSync returns,
    // and scribbleStack overwrites that memory right away.
    ASSERT_TRUE(worker.Open(folder));
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 5000; ++i) {
                NothingTask task;
                worker.RunSync(task);
                scribbleStack();
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    // A last sync task shows the worker still runs tasks once all the threads are done.
    NothingTask last;
    worker.RunSync(last);
}
