// The statements of the download tables and Config2, each run by its task on the worker thread.
#include "store/db_tasks.h"

#include <nimbrel/nbdb.h>

#include <memory>

namespace Yomiraku {
namespace {

// Text in the store is UTF-8, the columns bound as wide text included: SQLite keeps them in its
// own encoding either way, and UTF-8 avoids a round trip through UTF-16.
constexpr int kUtf8 = 65001;

// These deleters call Release, so statements and result sets are released on every return path.
struct StatementRelease {
    void operator()(NbStatement* statement) const { statement->Release(); }
};
struct RowsRelease {
    void operator()(NbRows* rows) const { rows->Release(); }
};
using Statement = std::unique_ptr<NbStatement, StatementRelease>;
using Rows = std::unique_ptr<NbRows, RowsRelease>;

// A negative column index is treated as missing. A missing column or a null text gives an empty
// string.
std::string textAt(NbRows* rows, int column) {
    const char* text = column >= 0 ? rows->GetText(column) : nullptr;
    return text != nullptr ? text : std::string();
}

int intAt(NbRows* rows, int column, int fallback) {
    return column >= 0 ? rows->GetInt(column) : fallback;
}

void bindText(NbStatement* statement, int index, const std::string& text) {
    statement->BindText(index, text.c_str(), kUtf8);
}

} // namespace

// The do-while reads the current row before it calls Next, so a non-null result from Query is used
// as already standing on its first row.
void LoadTasks::Run(NbDatabase* db) {
    Statement select(db->Prepare("SELECT rowid, url, Name, Cookie, Headers, Path, Status FROM Task2"));
    // Prepared once and reset for each finished task. If it fails to prepare, finished tasks get
    // no totals.
    Statement count(db->Prepare("SELECT COUNT(*), SUM(status) FROM Image2 WHERE parent=?"));
    if (!select) return;
    Rows rows(select->Query());
    if (!rows) return;
    // Column indexes are looked up once by name rather than per row.
    const int rowidColumn = rows->GetColumnIndex("rowid");
    const int urlColumn = rows->GetColumnIndex("url");
    const int nameColumn = rows->GetColumnIndex("Name");
    const int cookieColumn = rows->GetColumnIndex("Cookie");
    const int headersColumn = rows->GetColumnIndex("Headers");
    const int pathColumn = rows->GetColumnIndex("Path");
    const int statusColumn = rows->GetColumnIndex("Status");
    do {
        TaskRecord record;
        // Missing columns fall back to rowid -1 and status kTaskPaused.
        record.rowid = intAt(rows.get(), rowidColumn, -1);
        record.url = textAt(rows.get(), urlColumn);
        record.name = textAt(rows.get(), nameColumn);
        record.cookie = textAt(rows.get(), cookieColumn);
        record.headers = textAt(rows.get(), headersColumn);
        record.path = textAt(rows.get(), pathColumn);
        record.status = intAt(rows.get(), statusColumn, kTaskPaused);
        if (record.status == kTaskFinished && count) {
            // Every image of a finished task is done (2) or failed (3), so the sum splits the count.
            count->Reset();
            count->BindInt(1, record.rowid);
            if (Rows totals{count->Query()}) {
                const int images = totals->GetInt(0);
                const int sum = totals->GetInt(1);
                record.total = images;
                // With 4 images and a sum of 10, failed = 10 - 8 = 2 and done = 12 - 10 = 2.
                record.failed = sum - 2 * images;
                record.done = 3 * images - sum;
            }
        }
        m_list.push_back(std::move(record));
    } while (rows->Next());
}

// Both inserts are prepared once here, so Run only resets, binds and steps them.
CAddTask::CAddTask(DBWorker& worker) : YkDBTask(false) {
    if (NbDatabase* db = worker.database()) {
        m_insertTask =
            db->Prepare("INSERT INTO Task2(url, Name, Cookie, Path, Headers) VALUES(?, ?, ?, ?, ?)");
        m_insertImage = db->Prepare("INSERT INTO Image2(url, ref, target, parent) VALUES(?, ?, ?, ?)");
    }
}

// Each pointer is checked because either statement may not have been prepared.
CAddTask::~CAddTask() {
    if (m_insertTask != nullptr) m_insertTask->Release();
    if (m_insertImage != nullptr) m_insertImage->Release();
}

void CAddTask::Run(NbDatabase* db) {
    succeeded = false;
    // Without both statements nothing is inserted, and every task is marked with rowid -1.
    if (m_insertTask == nullptr || m_insertImage == nullptr) {
        for (TaskItem* task : tasks)
            task->rowid = -1;
        return;
    }
    // All tasks and their images go in one transaction, so either every task row is committed or
    // none is.
    db->Execute("BEGIN TRANSACTION;");
    bool allInserted = true;
    for (TaskItem* task : tasks) {
        m_insertTask->Reset();
        bindText(m_insertTask, 1, task->url);
        bindText(m_insertTask, 2, task->name);
        bindText(m_insertTask, 3, task->cookie);
        bindText(m_insertTask, 4, task->path);
        bindText(m_insertTask, 5, task->headers);
        // A nonzero result ends the loop, and the remaining tasks are not tried.
        if (m_insertTask->Run() != 0) {
            allInserted = false;
            break;
        }
        // The new task's rowid becomes the parent column of each of its images.
        task->rowid = db->LastInsertRowId();
        for (const ImageItem& image : task->images) {
            m_insertImage->Reset();
            bindText(m_insertImage, 1, image.url);
            bindText(m_insertImage, 2, image.ref);
            bindText(m_insertImage, 3, image.target);
            m_insertImage->BindInt(4, task->rowid);
            m_insertImage->Run();
        }
    }
    if (allInserted) {
        db->Execute("COMMIT TRANSACTION;");
        succeeded = true;
        return;
    }
    db->Execute("ROLLBACK TRANSACTION;");
    // The rowids handed out before the failure no longer exist.
    for (TaskItem* task : tasks)
        task->rowid = -1;
}

// Reads the images of task m_rowid and counts the done and failed ones while collecting them; a
// missing status column counts as kImagePending.
void LoadTaskImages::Run(NbDatabase* db) {
    Statement select(db->Prepare("SELECT url, ref, target, ext, status FROM Image2 WHERE parent=?"));
    if (!select) return;
    select->BindInt(1, m_rowid);
    Rows rows(select->Query());
    if (!rows) return;
    const int urlColumn = rows->GetColumnIndex("url");
    const int refColumn = rows->GetColumnIndex("ref");
    const int targetColumn = rows->GetColumnIndex("target");
    const int extColumn = rows->GetColumnIndex("ext");
    const int statusColumn = rows->GetColumnIndex("status");
    do {
        ImageItem image;
        image.url = textAt(rows.get(), urlColumn);
        image.ref = textAt(rows.get(), refColumn);
        image.target = textAt(rows.get(), targetColumn);
        image.ext = textAt(rows.get(), extColumn);
        image.status = intAt(rows.get(), statusColumn, kImagePending);
        if (image.status == kImageDone)
            ++doneCount;
        else if (image.status == kImageFailed)
            ++failedCount;
        images.push_back(std::move(image));
    } while (rows->Next());
}

void SetImageStatus::Run(NbDatabase* db) {
    Statement update(db->Prepare("UPDATE Image2 SET status=?, ext=? WHERE url=?"));
    if (!update) return;
    // A single update runs without a transaction of its own; several updates are wrapped in one so
    // they commit together.
    const bool batch = m_entries.size() > 1;
    if (batch) db->Execute("BEGIN TRANSACTION;");
    for (const Entry& entry : m_entries) {
        update->Reset();
        update->BindInt(1, entry.status);
        bindText(update.get(), 2, entry.ext);
        bindText(update.get(), 3, entry.url);
        update->Run();
    }
    if (batch) db->Execute("COMMIT TRANSACTION;");
}

void SetTaskStatus::Run(NbDatabase* db) {
    Statement update(db->Prepare("UPDATE Task2 SET Status=? WHERE rowid=?"));
    if (!update) return;
    update->BindInt(1, m_status);
    update->BindInt(2, m_rowid);
    update->Run();
}

void GetFinishedTasks::Run(NbDatabase* db) {
    // A task qualifies when its Status is 2 and none of its images has status 3.
    Statement select(db->Prepare("SELECT rowid FROM Task2 WHERE Status=2 AND rowid NOT IN (SELECT DISTINCT "
                                 "parent FROM Image2 WHERE status=3);"));
    if (!select) return;
    Rows rows(select->Query());
    if (!rows) return;
    do {
        rowids.push_back(rows->GetInt(0));
    } while (rows->Next());
}

// For each rowid the images are deleted before the task row, all inside one transaction.
void CDeleteTasks::Run(NbDatabase* db) {
    Statement deleteImages(db->Prepare("DELETE FROM Image2 WHERE parent=?"));
    Statement deleteTask(db->Prepare("DELETE FROM Task2 WHERE rowid=?"));
    if (!deleteImages || !deleteTask) return;
    db->Execute("BEGIN TRANSACTION;");
    for (int rowid : m_rowids) {
        deleteImages->Reset();
        deleteImages->BindInt(1, rowid);
        deleteImages->Run();
        deleteTask->Reset();
        deleteTask->BindInt(1, rowid);
        deleteTask->Run();
    }
    db->Execute("COMMIT TRANSACTION;");
}

// The callback receives the folder only when Query returns a row, and it runs on the thread that
// runs this task.
void CExploreTask::Run(NbDatabase* db) {
    Statement select(db->Prepare("SELECT Path FROM Task2 WHERE rowid=?"));
    if (!select) return;
    select->BindInt(1, m_rowid);
    std::string folder;
    if (Rows rows{select->Query()})
        folder = textAt(rows.get(), 0);
    else
        return;
    if (m_openFolder) m_openFolder(folder);
}

// name keeps its earlier value when no task row is found.
void GetTaskName::Run(NbDatabase* db) {
    Statement select(db->Prepare("SELECT Name FROM Task2 WHERE rowid=?"));
    if (!select) return;
    select->BindInt(1, m_rowid);
    if (Rows rows{select->Query()}) name = textAt(rows.get(), 0);
}

void GetConfigTask::Run(NbDatabase* db) {
    // The statement is reused across calls, hence the Reset before the key is bound.
    if (m_select == nullptr) return;
    m_select->Reset();
    bindText(m_select, 1, m_key);
    // found records that a row came back, so an empty value from an existing row is still
    // reported.
    if (Rows rows{m_select->Query()}) {
        found = true;
        value = textAt(rows.get(), 0);
    }
}

void SetConfigTask::Run(NbDatabase* db) {
    // The prepared statement is reused, and Reset clears the previous step before the key and
    // value are bound.
    if (m_replace == nullptr) return;
    m_replace->Reset();
    bindText(m_replace, 1, m_key);
    bindText(m_replace, 2, m_value);
    m_replace->Run();
}

} // namespace Yomiraku
