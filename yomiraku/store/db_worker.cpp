// The database worker: schema upgrade at open, the task queue and its thread, the settings cache.
#include "store/db_worker.h"

#include "settings/data_folder.h"
#include "settings/text.h"
#include "store/db_tasks.h"

#include <nimbrel/nbdb.h>

#include "bus/semaphore.h"
#include <system_error>

namespace Yomiraku {
namespace {

constexpr int kUtf8 = 65001;

// Each statement fails harmlessly when its table or column already exists.
constexpr const char* kSchema[] = {
    "CREATE TABLE Config2(key TEXT PRIMARY KEY, value TEXT);",
    "CREATE TABLE MangaInfo2(url TEXT PRIMARY KEY, name TEXT, author TEXT, cover TEXT, intro TEXT);",
    "CREATE TABLE Task2(url TEXT PRIMARY KEY, Name TEXT, Cookie TEXT, Path TEXT, Status NUMERIC);",
    "CREATE TABLE Image2(url TEXT, ref TEXT, target TEXT, status NUMERIC, parent NUMERIC);",
    "CREATE TABLE ScriptCache2(key TEXT PRIMARY KEY, version NUMERIC, data BLOB);",
    "CREATE TABLE CoverCache2(key TEXT PRIMARY KEY, ETag TEXT);",
    "ALTER TABLE Image2 ADD ext TEXT;",
    "ALTER TABLE Task2 ADD Headers TEXT;",
    "CREATE TABLE FavVolumes2(url TEXT PRIMARY KEY, vols BLOB);",
};

// Older files carried an index on Image2; the table is rebuilt without it, keeping every row.
constexpr const char* kFindImageIndex =
    "SELECT * FROM sqlite_master WHERE tbl_name = 'Image2' and type = 'index';";
constexpr const char* kRebuildImage2[] = {
    ("CREATE TEMPORARY TABLE Image2_temp(url TEXT, ref TEXT, target TEXT, status NUMERIC, parent NUMERIC, "
     "ext TEXT);"),
    "INSERT INTO Image2_temp SELECT url, ref, target, status, parent, ext FROM Image2;",
    "DROP TABLE Image2;",
    "CREATE TABLE Image2(url TEXT, ref TEXT, target TEXT, status NUMERIC, parent NUMERIC, ext TEXT);",
    "INSERT INTO Image2 SELECT url, ref, target, status, parent, ext FROM Image2_temp;",
    "DROP TABLE Image2_temp;",
};

} // namespace

// Each synchronous submitter waits on a completion of its own, so any number of threads can wait
// at once and each wakes only when its own task has run. The completion lives on the waiter's
// stack and dies as soon as wait() returns, which Semaphore::release allows for.
class DBWorker::Completion {
public:
    void signal() { m_done.release(); }
    void wait() { m_done.acquire(); }

private:
    Semaphore m_done{0};
};

struct DBWorker::QueueEntry {
    YkDBTask* task;
    Completion* completion; // null for submitted tasks
};

DBWorker::DBWorker() : m_db(NbCreateDatabaseObject()) {}

DBWorker::~DBWorker() {
    Close();
    NbDestroyDatabaseObject(&m_db);
}

bool DBWorker::Open() {
    createDataFolder();
    return Open(dataFolder());
}

bool DBWorker::Open(const std::filesystem::path& folder) {
    if (m_worker.joinable()) return false;
    if (m_db == nullptr && (m_db = NbCreateDatabaseObject()) == nullptr) return false;
    if (m_db->Open((folder / "Yomiraku.dat").c_str(), 0) != 0) return false;

    m_db->Execute("BEGIN TRANSACTION;");
    for (const char* statement : kSchema)
        m_db->Execute(statement);
    if (NbRows* index = m_db->Query(kFindImageIndex)) {
        index->Release();
        for (const char* statement : kRebuildImage2)
            m_db->Execute(statement);
    }
    m_db->Execute("COMMIT TRANSACTION;");

    m_getConfig = m_db->Prepare("SELECT value FROM Config2 WHERE key=?");
    m_setConfig = m_db->Prepare("REPLACE INTO Config2(key, value) VALUES(?, ?)");
    if (m_getConfig == nullptr || m_setConfig == nullptr) {
        closeConnection();
        return false;
    }
    loadSettingsCache(folder);

    std::error_code ignored;
    std::filesystem::create_directory(folder / "CoverCache", ignored);

    try {
        m_worker = std::thread(&DBWorker::workerLoop, this);
    } catch (const std::system_error&) {
        closeConnection();
        return false;
    }
    {
        std::lock_guard guard(m_queueMutex);
        m_workerId = m_worker.get_id();
        m_accepting = true;
    }

    std::filesystem::path downloads(m_settings.lookup("DownloadFolder"));
    if (!downloads.empty())
        std::filesystem::create_directory(downloads.is_absolute() ? downloads : folder / downloads, ignored);
    return true;
}

void DBWorker::loadSettingsCache(const std::filesystem::path& folder) {
    // Runs before the worker exists, so the held statement is used directly on this thread.
    m_settings.load(cachedSettingDefaults(folder),
                    [this](const std::string& key) -> std::optional<std::string> {
                        GetConfigTask read(m_getConfig, key);
                        read.Run(m_db);
                        return read.found ? std::optional<std::string>(read.value) : std::nullopt;
                    });
}

void DBWorker::Close() {
    if (!m_worker.joinable()) return;
    Submit(nullptr);
    m_worker.join();
    {
        std::lock_guard guard(m_queueMutex);
        m_workerId = {};
    }
    // Cached values reach the file only now; a crash before this point loses their changes.
    for (const auto& [key, value] : m_settings.entries()) {
        m_setConfig->Reset();
        m_setConfig->BindText(1, key.c_str(), kUtf8);
        m_setConfig->BindText(2, value.c_str(), kUtf8);
        m_setConfig->Run();
    }
    closeConnection();
}

void DBWorker::closeConnection() {
    if (m_getConfig != nullptr) m_getConfig->Release();
    if (m_setConfig != nullptr) m_setConfig->Release();
    m_getConfig = m_setConfig = nullptr;
    m_db->Close();
}

void DBWorker::push(YkDBTask* task, Completion* completion) {
    {
        std::lock_guard guard(m_queueMutex);
        if (m_accepting) {
            m_queue.push_back({task, completion});
            if (task == nullptr) m_accepting = false;
            m_queueNotEmpty.notify_one();
            return;
        }
    }
    // Nobody will run it: a submitted task is dropped, a waiting one is released at once.
    if (completion != nullptr)
        completion->signal();
    else if (task != nullptr && task->autoDelete)
        delete task;
}

void DBWorker::Submit(YkDBTask* task) {
    push(task, nullptr);
}

void DBWorker::RunSync(YkDBTask& task) {
    bool onWorker;
    {
        std::lock_guard guard(m_queueMutex);
        onWorker = std::this_thread::get_id() == m_workerId;
    }
    if (onWorker) {
        task.Run(m_db);
        return;
    }
    Completion done;
    push(&task, &done);
    done.wait();
}

void DBWorker::workerLoop() {
    for (;;) {
        QueueEntry entry;
        {
            std::unique_lock guard(m_queueMutex);
            m_queueNotEmpty.wait(guard, [this] { return !m_queue.empty(); });
            entry = m_queue.front();
            m_queue.pop_front();
        }
        if (entry.task == nullptr) return;
        entry.task->Run(m_db);
        if (entry.completion != nullptr)
            entry.completion->signal();
        else if (entry.task->autoDelete)
            delete entry.task;
    }
}

std::string DBWorker::GetSetting(const std::string& key) {
    std::string value = m_settings.lookup(key);
    if (!value.empty()) return value;
    GetConfigTask read(m_getConfig, key);
    RunSync(read);
    return read.value;
}

bool DBWorker::GetSettingWide(const std::string& key, std::u16string& out) {
    std::string value = GetSetting(key);
    if (value.empty()) return false;
    out = utf8ToUtf16(value);
    return true;
}

int DBWorker::GetSettingInt(const std::string& key, int fallback) {
    std::string value = GetSetting(key);
    return value.empty() ? fallback : parseDecimal(value);
}

void DBWorker::SetSetting(const std::string& key, std::string_view value, int codePage) {
    std::string utf8 = codePageToUtf8(value, codePage);
    if (m_settings.replaceIfCached(key, utf8)) return;
    Submit(new SetConfigTask(m_setConfig, key, std::move(utf8)));
}

void DBWorker::SetSettingWide(const std::string& key, std::u16string_view value) {
    SetSetting(key, utf16ToUtf8(value), kUtf8);
}

} // namespace Yomiraku
