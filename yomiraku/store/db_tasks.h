// The task objects that read and write the download tables and Config2. Sync tasks are run with
// DBWorker::RunSync and read afterwards; async ones are handed to DBWorker::Submit.
#pragma once

#include "store/db_worker.h"
#include "store/records.h"

#include <functional>
#include <string>
#include <vector>

namespace Yomiraku {

// Sync: appends one record per Task2 row, in result order, to the list given. Finished tasks get
// their image counters (total, done, failed) from Image2; other tasks keep them at 0.
class LoadTasks : public YkDBTask {
public:
    explicit LoadTasks(std::vector<TaskRecord>& list) : YkDBTask(false), m_list(list) {}
    void Run(NbDatabase* db) override;

private:
    std::vector<TaskRecord>& m_list;
};

// Sync: stores a batch of new tasks with their images in one transaction and gives each task its
// rowid. A task that cannot be inserted (a url already stored) rolls back the whole batch, and
// then every task of the batch has rowid -1. The insert statements are prepared here, on the
// constructing thread, and the object can run again for every batch.
class CAddTask : public YkDBTask {
public:
    explicit CAddTask(DBWorker& worker);
    ~CAddTask() override;
    CAddTask(const CAddTask&) = delete;
    CAddTask& operator=(const CAddTask&) = delete;
    void Run(NbDatabase* db) override;

    std::vector<TaskItem*> tasks; // not owned; the rowids are written back
    bool succeeded = false;       // result of the last run

private:
    NbStatement* m_insertTask = nullptr;
    NbStatement* m_insertImage = nullptr;
};

// Sync: the images of one task in result order, with the counts of done and failed ones.
class LoadTaskImages : public YkDBTask {
public:
    explicit LoadTaskImages(int rowid) : YkDBTask(false), m_rowid(rowid) {}
    void Run(NbDatabase* db) override;

    std::vector<ImageItem> images;
    int doneCount = 0;
    int failedCount = 0;

private:
    int m_rowid;
};

// Async: records the state and extension of images, matched by url alone (so the same address
// in two tasks changes in both).
class SetImageStatus : public YkDBTask {
public:
    struct Entry {
        std::string url;
        std::string ext;
        int status;
    };
    explicit SetImageStatus(std::vector<Entry> entries) : YkDBTask(true), m_entries(std::move(entries)) {}
    void Run(NbDatabase* db) override;

private:
    std::vector<Entry> m_entries;
};

// Async: stores the state of one task.
class SetTaskStatus : public YkDBTask {
public:
    SetTaskStatus(int rowid, int status) : YkDBTask(true), m_rowid(rowid), m_status(status) {}
    void Run(NbDatabase* db) override;

private:
    int m_rowid;
    int m_status;
};

// Sync: rowids of the finished tasks that have no failed image.
class GetFinishedTasks : public YkDBTask {
public:
    GetFinishedTasks() : YkDBTask(false) {}
    void Run(NbDatabase* db) override;

    std::vector<int> rowids;
};

// Async: deletes tasks and their images in one transaction.
class CDeleteTasks : public YkDBTask {
public:
    explicit CDeleteTasks(std::vector<int> rowids) : YkDBTask(true), m_rowids(std::move(rowids)) {}
    void Run(NbDatabase* db) override;

private:
    std::vector<int> m_rowids;
};

// Async: reads the folder of a task and hands it to openFolder (the user interface's way of
// showing a folder), on the worker thread. Nothing happens when the task does not exist.
class CExploreTask : public YkDBTask {
public:
    CExploreTask(int rowid, std::function<void(const std::string& folder)> openFolder)
        : YkDBTask(true), m_rowid(rowid), m_openFolder(std::move(openFolder)) {}
    void Run(NbDatabase* db) override;

private:
    int m_rowid;
    std::function<void(const std::string&)> m_openFolder;
};

// Sync: the display name of a task, empty when there is no such task.
class GetTaskName : public YkDBTask {
public:
    explicit GetTaskName(int rowid) : YkDBTask(false), m_rowid(rowid) {}
    void Run(NbDatabase* db) override;

    std::string name;

private:
    int m_rowid;
};

// Sync: the stored value of one setting through the worker's held select statement. The value
// is copied out while the task runs, so no cursor outlives the worker's turn.
class GetConfigTask : public YkDBTask {
public:
    GetConfigTask(NbStatement* select, std::string key)
        : YkDBTask(false), m_select(select), m_key(std::move(key)) {}
    void Run(NbDatabase* db) override;

    bool found = false; // a row exists (its value may still be empty or NULL)
    std::string value;

private:
    NbStatement* m_select;
    std::string m_key;
};

// Async: stores one setting through the worker's held replace statement.
class SetConfigTask : public YkDBTask {
public:
    SetConfigTask(NbStatement* replace, std::string key, std::string value)
        : YkDBTask(true), m_replace(replace), m_key(std::move(key)), m_value(std::move(value)) {}
    void Run(NbDatabase* db) override;

private:
    NbStatement* m_replace;
    std::string m_key;
    std::string m_value;
};

} // namespace Yomiraku
