// The store's task objects against the bare sqlite3 C API doing the same work in the same run:
// insert 200 tasks of 60 images each, load the task list, load every task's images.
#include "store/db_tasks.h"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace Yomiraku;
using Clock = std::chrono::steady_clock;

namespace {

// 200 tasks of 60 images give 12,000 image rows for each side in each round.
constexpr int kTasks = 200;
constexpr int kImagesPerTask = 60;
constexpr int kRounds = 7;

// One record per side and round, all in milliseconds.
struct Times {
    double add = 0, load = 0, images = 0;
    double imagesQueued = 0; // ours only: the image reads submitted together
    // total leaves imagesQueued out, so the headline ratio compares the synchronous image reads
    // with the bare ones.
    double total() const { return add + load + images; }
};

double millisSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Each task gets its own url, which the bare Task2 table needs because url is its primary key.
// Image targets run from "001" to "060" through %03d, which fits the 16-byte buffer.
std::vector<TaskItem> makeTasks() {
    std::vector<TaskItem> tasks(kTasks);
    for (int t = 0; t < kTasks; ++t) {
        TaskItem& task = tasks[t];
        task.url = "http://comic.example.com/manga/4711/vol" + std::to_string(t) + ".html";
        task.name = "Some Comic Title Vol " + std::to_string(t);
        task.cookie = "session=abcdef0123456789; path=/";
        task.headers = "X-Requested-With: XMLHttpRequest";
        task.path =
            "/home/user/.local/share/yomiraku/Download/Some Comic Title_Vol " + std::to_string(t) + "/";
        for (int i = 1; i <= kImagesPerTask; ++i) {
            char target[16];
            std::snprintf(target, sizeof target, "%03d", i);
            task.images.push_back({"http://img.example.com/4711/" + std::to_string(t) + "/" + target + ".jpg",
                                   task.url, target, "", 0});
        }
    }
    return tasks;
}

fs::path freshFolder() {
    // mkdtemp replaces the six X characters in place with a unique name and creates the folder, so
    // each run starts without a database file. Failure ends the program.
    char pattern[] = "/tmp/yk_bench_store_XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
        std::perror("mkdtemp");
        std::exit(1);
    }
    return pattern;
}

Times runOurs(std::vector<TaskItem>& tasks) {
    fs::path folder = freshFolder();
    Times times;
    {
        DBWorker worker;
        if (!worker.Open(folder)) {
            std::fprintf(stderr, "cannot open the store\n");
            std::exit(1);
        }
        // The add time covers building CAddTask, handing it pointers to every task and waiting in
        // RunSync.
        auto start = Clock::now();
        CAddTask add(worker);
        // add.tasks holds addresses into tasks, so the vector must stay unchanged and alive until
        // RunSync returns.
        for (TaskItem& task : tasks)
            add.tasks.push_back(&task);
        worker.RunSync(add);
        times.add = millisSince(start);
        if (!add.succeeded) {
            std::fprintf(stderr, "CAddTask failed\n");
            std::exit(1);
        }

        start = Clock::now();
        std::vector<TaskRecord> records;
        LoadTasks load(records);
        worker.RunSync(load);
        times.load = millisSince(start);

        start = Clock::now();
        size_t images = 0;
        // One RunSync per task makes 200 synchronous round trips to the worker.
        for (const TaskRecord& record : records) {
            LoadTaskImages loadImages(record.rowid);
            worker.RunSync(loadImages);
            images += loadImages.images.size();
        }
        times.images = millisSince(start);
        // The counts are checked after the timing, so the check costs nothing in the measurement.
        if (records.size() != kTasks || images != size_t(kTasks) * kImagesPerTask) {
            std::fprintf(stderr, "ours read back %zu tasks, %zu images\n", records.size(), images);
            std::exit(1);
        }

        // The same reads queued at once: the worker runs tasks in submission order, so waiting for
        // the last one waits for all, and the caller sleeps once instead of once per task.
        start = Clock::now();
        // All elements are built before any is submitted, and reserve keeps emplace_back from
        // moving them, so the addresses passed to Submit stay valid.
        std::vector<LoadTaskImages> queued;
        queued.reserve(records.size());
        for (const TaskRecord& record : records)
            queued.emplace_back(record.rowid);
        // The condition i + 1 < size submits all items but the last, which then goes through
        // RunSync.
        for (size_t i = 0; i + 1 < queued.size(); ++i)
            worker.Submit(&queued[i]);
        worker.RunSync(queued.back());
        times.imagesQueued = millisSince(start);
        images = 0;
        // Counting right after the last item finishes relies on the in-order running described
        // above.
        for (const LoadTaskImages& loadImages : queued)
            images += loadImages.images.size();
        if (images != size_t(kTasks) * kImagesPerTask) {
            std::fprintf(stderr, "ours read back %zu queued images\n", images);
            std::exit(1);
        }
    }
    fs::remove_all(folder);
    return times;
}

std::string columnText(sqlite3_stmt* stmt, int column) {
    const unsigned char* text = sqlite3_column_text(stmt, column);
    // SQL NULL columns come back as a null pointer and are read as an empty string. ext, which the
    // inserts below leave unset, is such a column.
    return text != nullptr ? reinterpret_cast<const char*>(text) : "";
}

void bindText(sqlite3_stmt* stmt, int index, const std::string& text) {
    // The explicit byte count spares SQLite a strlen, and SQLITE_TRANSIENT makes it copy the text
    // at bind time.
    sqlite3_bind_text(stmt, index, text.c_str(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

// The same statements through prepared sqlite3 statements, the inserts in one transaction.
Times runBare(const std::vector<TaskItem>& tasks) {
    fs::path folder = freshFolder();
    sqlite3* db = nullptr;
    if (sqlite3_open_v2((folder / "bare.db").c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                        nullptr) != SQLITE_OK) {
        std::fprintf(stderr, "cannot open the bare database\n");
        std::exit(1);
    }
    // Status and ext are left out of the inserts below. parent holds the task's rowid, and no
    // index is declared on it.
    sqlite3_exec(
        db,
        "CREATE TABLE Task2(url TEXT PRIMARY KEY, Name TEXT, Cookie TEXT, Path TEXT, Status NUMERIC, "
        "Headers TEXT);"
        "CREATE TABLE Image2(url TEXT, ref TEXT, target TEXT, status NUMERIC, parent NUMERIC, ext TEXT);",
        nullptr, nullptr, nullptr);
    Times times;

    // The add time includes preparing and finalizing both statements and the commit.
    auto start = Clock::now();
    sqlite3_stmt* insertTask = nullptr;
    sqlite3_stmt* insertImage = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO Task2(url, Name, Cookie, Path, Headers) VALUES(?, ?, ?, ?, ?)", -1,
                       &insertTask, nullptr);
    sqlite3_prepare_v2(db, "INSERT INTO Image2(url, ref, target, parent) VALUES(?, ?, ?, ?)", -1,
                       &insertImage, nullptr);
    std::vector<int> rowids;
    // One transaction around all 12,200 inserts means a single commit.
    sqlite3_exec(db, "BEGIN TRANSACTION;", nullptr, nullptr, nullptr);
    for (const TaskItem& task : tasks) {
        // The statement is reset before rebinding so that, after being stepped, it can run again
        // with new values.
        sqlite3_reset(insertTask);
        bindText(insertTask, 1, task.url);
        bindText(insertTask, 2, task.name);
        bindText(insertTask, 3, task.cookie);
        bindText(insertTask, 4, task.path);
        bindText(insertTask, 5, task.headers);
        sqlite3_step(insertTask);
        // The rowid is read right after the task insert, because the image inserts that follow
        // would change the last rowid. Each of the task's images stores it as parent.
        int rowid = static_cast<int>(sqlite3_last_insert_rowid(db));
        rowids.push_back(rowid);
        for (const ImageItem& image : task.images) {
            sqlite3_reset(insertImage);
            bindText(insertImage, 1, image.url);
            bindText(insertImage, 2, image.ref);
            bindText(insertImage, 3, image.target);
            sqlite3_bind_int(insertImage, 4, rowid);
            sqlite3_step(insertImage);
        }
    }
    sqlite3_exec(db, "COMMIT TRANSACTION;", nullptr, nullptr, nullptr);
    sqlite3_finalize(insertTask);
    sqlite3_finalize(insertImage);
    times.add = millisSince(start);

    start = Clock::now();
    std::vector<TaskRecord> records;
    sqlite3_stmt* selectTasks = nullptr;
    sqlite3_prepare_v2(db, "SELECT rowid, url, Name, Cookie, Headers, Path, Status FROM Task2", -1,
                       &selectTasks, nullptr);
    while (sqlite3_step(selectTasks) == SQLITE_ROW) {
        TaskRecord record;
        record.rowid = sqlite3_column_int(selectTasks, 0);
        record.url = columnText(selectTasks, 1);
        record.name = columnText(selectTasks, 2);
        record.cookie = columnText(selectTasks, 3);
        record.headers = columnText(selectTasks, 4);
        record.path = columnText(selectTasks, 5);
        // Status was never inserted, so it is NULL and sqlite3_column_int gives 0.
        record.status = sqlite3_column_int(selectTasks, 6);
        records.push_back(std::move(record));
    }
    sqlite3_finalize(selectTasks);
    times.load = millisSince(start);

    start = Clock::now();
    size_t images = 0;
    sqlite3_stmt* selectImages = nullptr;
    sqlite3_prepare_v2(db, "SELECT url, ref, target, ext, status FROM Image2 WHERE parent=?", -1,
                       &selectImages, nullptr);
    for (const TaskRecord& record : records) {
        // The single prepared statement is reset and rebound for each task, one query per task as
        // the store does it.
        sqlite3_reset(selectImages);
        sqlite3_bind_int(selectImages, 1, record.rowid);
        std::vector<ImageItem> list;
        while (sqlite3_step(selectImages) == SQLITE_ROW) {
            ImageItem image;
            image.url = columnText(selectImages, 0);
            image.ref = columnText(selectImages, 1);
            image.target = columnText(selectImages, 2);
            image.ext = columnText(selectImages, 3);
            image.status = sqlite3_column_int(selectImages, 4);
            list.push_back(std::move(image));
        }
        images += list.size();
    }
    sqlite3_finalize(selectImages);
    times.images = millisSince(start);
    sqlite3_close(db);
    fs::remove_all(folder);
    if (records.size() != kTasks || images != size_t(kTasks) * kImagesPerTask) {
        std::fprintf(stderr, "bare read back %zu tasks, %zu images\n", records.size(), images);
        std::exit(1);
    }
    return times;
}

// Each phase's median on its own: on a shared machine one slow phase should not pick the round.
Times median(const std::vector<Times>& runs) {
    // A pointer to member lets one lambda serve all four fields. With 7 runs, the sorted values[3]
    // is the middle one.
    auto phase = [&](double Times::*field) {
        std::vector<double> values;
        for (const Times& run : runs)
            values.push_back(run.*field);
        std::sort(values.begin(), values.end());
        return values[values.size() / 2];
    };
    // Each phase's median may come from a different round, so result.total() need not equal any
    // one round's total.
    Times result;
    result.add = phase(&Times::add);
    result.load = phase(&Times::load);
    result.images = phase(&Times::images);
    // runBare never sets imagesQueued, so the bare median of this field is 0.
    result.imagesQueued = phase(&Times::imagesQueued);
    return result;
}

} // namespace

int main() {
    std::vector<Times> ours, bare;
    for (int round = 0; round < kRounds; ++round) {
        // Alternate who goes first so neither side always meets a warm or a cold disk cache.
        std::vector<TaskItem> tasks = makeTasks();
        if (round % 2 == 0) {
            ours.push_back(runOurs(tasks));
            bare.push_back(runBare(tasks));
        } else {
            bare.push_back(runBare(tasks));
            ours.push_back(runOurs(tasks));
        }
    }
    // Per-round add and image times show how much the rounds vary before the medians hide it.
    for (int r = 0; r < kRounds; ++r)
        std::printf("round %d: add %.1f / %.1f, images %.1f / %.1f (store / bare, ms)\n", r, ours[r].add,
                    bare[r].add, ours[r].images, bare[r].images);
    const Times o = median(ours), b = median(bare);
    std::printf("%d tasks x %d images, median of %d rounds (ms)\n", kTasks, kImagesPerTask, kRounds);
    std::printf("%-16s %10s %10s %10s %10s\n", "", "add", "load", "images", "total");
    std::printf("%-16s %10.2f %10.2f %10.2f %10.2f\n", "store tasks", o.add, o.load, o.images, o.total());
    std::printf("%-16s %10.2f %10.2f %10.2f %10.2f\n", "bare sqlite3", b.add, b.load, b.images, b.total());
    // The ratio is the bare total over the store total. For example, bare at 80 ms against the
    // store at 100 ms gives 0.80, the lowest value the target allows.
    std::printf("speed of the store relative to the bare API: %.2fx (target at least 0.80x)\n",
                b.total() / o.total());
    // Each synchronous task costs the waiting thread a sleep and a wake-up on another core, which
    // on some virtual machines weighs as much as a short query; queued reads show the store itself.
    const double queuedTotal = o.add + o.load + o.imagesQueued;
    // This row keeps add and load but swaps the synchronous image reads for the queued ones.
    std::printf("%-16s %10.2f %10.2f %10.2f %10.2f\n", "store, queued", o.add, o.load, o.imagesQueued,
                queuedTotal);
    std::printf("with the image reads queued together: %.2fx\n", b.total() / queuedTotal);
    return 0;
}
