// The local store's connection owner: opens "Yomiraku.dat", runs every SQL statement of the
// program as a task on its one worker thread, and keeps the settings cache in front of Config2.
#pragma once

#include "settings/settings_cache.h"

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

class NbDatabase;
class NbStatement;

namespace Yomiraku {

class DBWorker;

// A unit of database work, run on the worker thread with the open connection.
class YkDBTask {
public:
    // autoDelete true: the worker destroys the task after running it (tasks handed to Submit).
    // false: the submitter owns the task, usually on its stack, and reads its results afterwards.
    explicit YkDBTask(bool autoDelete) : autoDelete(autoDelete) {}
    virtual ~YkDBTask() = default;
    // Does the work. db is never null; a statement that fails leaves the results empty.
    virtual void Run(NbDatabase* db) = 0;

    bool autoDelete;
};

// Owns the worker thread, which takes tasks from a FIFO queue one at a time and runs them in
// submission order. Any thread may submit tasks and read or write settings.
class DBWorker {
public:
    DBWorker();
    ~DBWorker(); // closes when still open
    DBWorker(const DBWorker&) = delete;
    DBWorker& operator=(const DBWorker&) = delete;

    // Opens folder/"Yomiraku.dat" (created when absent), brings the schema up to date, fills the
    // settings cache, creates folder/"CoverCache" and the download folder, and starts the worker.
    // False when the file cannot be opened as a database (it is then left untouched) or the
    // worker cannot start. Call once, before any other member.
    bool Open(const std::filesystem::path& folder);
    // Open in the data folder.
    bool Open();
    // Lets the queued tasks run, stops the worker, writes the settings cache to Config2 and closes
    // the connection. Does nothing when not open.
    void Close();

    // Queues a task to run later; null is the stop marker that ends the worker. A task with
    // autoDelete is destroyed after it has run, or at once when the worker has already stopped.
    void Submit(YkDBTask* task);
    // Runs the task and returns once it has run: directly on the worker thread, otherwise queued
    // behind every task submitted before it. Never destroys the task. When the worker is not
    // running the task does not run and its results stay empty.
    void RunSync(YkDBTask& task);

    // The connection, for tasks that prepare their statements on the constructing thread; null
    // when not open.
    NbDatabase* database() const { return m_db; }

    // The cached value of key when it is cached and not empty, else the value stored in Config2,
    // else empty. Blocks until the worker has answered when the cache cannot.
    std::string GetSetting(const std::string& key);
    // GetSetting as UTF-16; false, leaving out unchanged, when the value is empty.
    bool GetSettingWide(const std::string& key, std::u16string& out);
    // GetSetting read as a decimal integer (leading blanks and a sign allowed, reading stops at
    // the first other character; a value without digits is 0), or fallback when it is empty.
    int GetSettingInt(const std::string& key, int fallback);
    // Stores value, given in codePage (65001 UTF-8, 0 the locale's charset, else that Windows code
    // page). Cached keys change in memory only and reach Config2 at Close; any other key is
    // written through by the worker, without waiting.
    void SetSetting(const std::string& key, std::string_view value, int codePage = 65001);
    // SetSetting of a UTF-16 value.
    void SetSettingWide(const std::string& key, std::u16string_view value);

private:
    struct QueueEntry;
    class Completion;

    void push(YkDBTask* task, Completion* completion);
    void workerLoop();
    void loadSettingsCache(const std::filesystem::path& folder);
    void closeConnection();

    NbDatabase* m_db = nullptr;
    NbStatement* m_getConfig = nullptr; // "SELECT value FROM Config2 WHERE key=?"
    NbStatement* m_setConfig = nullptr; // "REPLACE INTO Config2(key, value) VALUES(?, ?)"

    std::thread m_worker;
    std::thread::id m_workerId;
    std::mutex m_queueMutex;
    std::condition_variable m_queueNotEmpty;
    std::deque<QueueEntry> m_queue;
    bool m_accepting = false; // false before Open and once the stop marker is queued

    SettingsCache m_settings;
};

} // namespace Yomiraku
