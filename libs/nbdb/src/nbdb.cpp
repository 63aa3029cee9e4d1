// The database component over SQLite 3: NbDatabase, NbStatement and NbRows, and the two exports.
// A statement owns the one cursor its queries hand out, so running a prepared query allocates
// nothing; a cursor from NbDatabase::Query owns a statement of its own.
#include "nimbrel/nbdb.h"

#include "text_codec.h"

#include <sqlite3.h>

#include <new>
#include <string>
#include <sys/stat.h>

namespace {

// Passed to sqlite3_busy_timeout in Open: while another connection holds a lock, SQLite keeps
// retrying for up to 5000 ms before a call gives up with SQLITE_BUSY.
constexpr int kBusyTimeoutMs = 5000;

// A cursor has two lives. When created by NbDatabase::Query it is on the heap, owns its statement
// and deletes itself on Release. When embedded in StatementImpl it shares that statement's handle,
// and Release only resets it, with m_active recording whether a read is still in progress.
class RowsImpl final : public NbRows {
public:
    RowsImpl(sqlite3_stmt* stmt, bool ownsStatement) : m_stmt(stmt), m_ownsStatement(ownsStatement) {}

    void Release() override {
        // Only a cursor from NbDatabase::Query owns its statement. The embedded cursor must not
        // finalize or delete, because it is a member of the StatementImpl that frees it.
        if (m_ownsStatement) {
            sqlite3_finalize(m_stmt);
            delete this;
        } else {
            // Ends the read so the connection holds no lock for a cursor nobody reads any more.
            sqlite3_reset(m_stmt);
            // This lets StatementImpl::Query skip a second reset for a cursor that was already
            // ended here.
            m_active = false;
        }
    }
    long long GetInt64(int column) override {
        return valid(column) ? sqlite3_column_int64(m_stmt, column) : 0;
    }
    int GetInt(int column) override { return valid(column) ? sqlite3_column_int(m_stmt, column) : 0; }
    double GetDouble(int column) override {
        return valid(column) ? sqlite3_column_double(m_stmt, column) : 0.0;
    }
    // Any result but SQLITE_ROW counts as the end, including SQLITE_DONE and errors. After that,
    // sqlite3_data_count is 0, so every getter returns its NULL default.
    bool Next() override { return sqlite3_step(m_stmt) == SQLITE_ROW; }
    // SQLite gives null for a zero-length blob, so an empty value and NULL both come back as null
    // here and as 0 from GetBlobSize.
    const void* GetBlob(int column) override {
        return valid(column) ? sqlite3_column_blob(m_stmt, column) : nullptr;
    }
    int GetBlobSize(int column) override { return valid(column) ? sqlite3_column_bytes(m_stmt, column) : 0; }
    const char* GetText(int column) override {
        if (!valid(column)) return nullptr;
        return reinterpret_cast<const char*>(sqlite3_column_text(m_stmt, column));
    }
    int GetColumnIndex(const char* name) override {
        if (name == nullptr) return -1;
        int count = sqlite3_column_count(m_stmt);
        for (int i = 0; i < count; ++i) {
            const char* columnName = sqlite3_column_name(m_stmt, i);
            // sqlite3_stricmp folds only ASCII letters, so "S" finds column s but non-ASCII names
            // must match exactly.
            if (columnName != nullptr && sqlite3_stricmp(columnName, name) == 0) return i;
        }
        return -1;
    }

    bool active() const { return m_active; }
    void activate() { m_active = true; }

private:
    // sqlite3_data_count is the column count of the current row, and 0 when the statement has no
    // row. Index 4 of a four-column row fails, and so does any index after Next has returned
    // false.
    bool valid(int column) const { return column >= 0 && column < sqlite3_data_count(m_stmt); }

    sqlite3_stmt* m_stmt;
    bool m_ownsStatement;
    bool m_active = true;
};

// Because the statement and its single cursor share m_stmt, a query allocates nothing, and the
// cursor is freed together with the statement.
class StatementImpl final : public NbStatement {
public:
    // m_rows starts active, so the first Query resets a statement that has not run yet, which
    // changes nothing.
    explicit StatementImpl(sqlite3_stmt* stmt) : m_stmt(stmt), m_rows(stmt, false) {}

    void Release() override {
        sqlite3_finalize(m_stmt);
        delete this;
    }
    int Reset() override {
        // The result of reset repeats the last step's error, which the caller already saw.
        sqlite3_reset(m_stmt);
        return SQLITE_OK;
    }
    int ClearBindings() override { return sqlite3_clear_bindings(m_stmt); }
    int BindBlob(int index, const void* bytes, int length) override {
        // A negative length, or missing bytes with a positive length, fails before any binding
        // changes. For example, (nullptr, 3) is refused, while (nullptr, 0) takes the next line.
        if (length < 0 || (bytes == nullptr && length > 0)) return SQLITE_MISUSE;
        // A zero-length zeroblob binds an empty blob, not NULL.
        if (bytes == nullptr) return sqlite3_bind_zeroblob(m_stmt, index, 0);
        return sqlite3_bind_blob(m_stmt, index, bytes, length, SQLITE_TRANSIENT);
    }
    int BindText16(int index, const char16_t* text) override {
        if (text == nullptr) return sqlite3_bind_null(m_stmt, index);
        return sqlite3_bind_text16(m_stmt, index, text, -1, SQLITE_TRANSIENT);
    }
    int BindText(int index, const char* text, int codePage) override {
        if (text == nullptr) return sqlite3_bind_null(m_stmt, index);
        std::string converted;
        // For example, code page 1252 with "caf\xe9" goes through iconv, returns Converted and
        // binds the result with its explicit size. Code page 65001 returns AlreadyUtf8 and binds
        // the caller's bytes directly.
        switch (Nbdb::toUtf8(text, codePage, converted)) {
        case Nbdb::Conversion::AlreadyUtf8:
            return sqlite3_bind_text(m_stmt, index, text, -1, SQLITE_TRANSIENT);
        case Nbdb::Conversion::Converted:
            return sqlite3_bind_text(m_stmt, index, converted.data(), static_cast<int>(converted.size()),
                                     SQLITE_TRANSIENT);
        case Nbdb::Conversion::UnknownCodePage:
            break;
        }
        // Only reached for UnknownCodePage, such as a number that charsetOf turns into a name
        // iconv_open rejects.
        return SQLITE_MISUSE;
    }
    int BindNull(int index) override { return sqlite3_bind_null(m_stmt, index); }
    int BindInt(int index, int value) override { return sqlite3_bind_int(m_stmt, index, value); }
    int BindInt64(int index, long long value) override { return sqlite3_bind_int64(m_stmt, index, value); }
    int Run() override {
        // Rows are stepped past until SQLITE_DONE or an error. The reset afterwards lets the next
        // bind and Run start cleanly even after a constraint failure. The error code is returned
        // as it is and stays readable through GetErrorCode.
        int rc = sqlite3_step(m_stmt);
        while (rc == SQLITE_ROW)
            rc = sqlite3_step(m_stmt);
        sqlite3_reset(m_stmt);
        return rc == SQLITE_DONE ? SQLITE_OK : rc;
    }
    NbRows* Query() override {
        // A cursor the caller never released is ended here, so calling Query twice restarts from
        // the first row.
        if (m_rows.active()) sqlite3_reset(m_stmt);
        if (sqlite3_step(m_stmt) != SQLITE_ROW) {
            // With no row or an error, the statement is reset so it keeps no read open, and null
            // is returned. An error's cause is left in GetErrorCode.
            sqlite3_reset(m_stmt);
            return nullptr;
        }
        m_rows.activate();
        return &m_rows;
    }

private:
    sqlite3_stmt* m_stmt;
    RowsImpl m_rows;
};

class DatabaseImpl final : public NbDatabase {
public:
    // NbDatabase's destructor is protected and not virtual, so objects are deleted through
    // NbDestroyDatabaseObject as this type, and this destructor closes the connection.
    ~DatabaseImpl() { Close(); }

    int Open(const char* pathUtf8, int flags) override {
        // Closing first means a reopen never keeps the previous connection, and every failure
        // below leaves the object closed.
        Close();
        if (pathUtf8 == nullptr || flags != 0) return SQLITE_MISUSE;
        struct stat info {};
        // An existing path that is not a regular file, such as a folder, is refused before SQLite
        // sees it. A path that does not exist passes, so SQLITE_OPEN_CREATE can make the file.
        if (stat(pathUtf8, &info) == 0 && !S_ISREG(info.st_mode)) return SQLITE_CANTOPEN;
        int rc = sqlite3_open_v2(pathUtf8, &m_db,
                                 SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
        if (rc == SQLITE_OK) rc = checkUsable();
        if (rc != SQLITE_OK) {
            // sqlite3_open_v2 can hand back a handle even when it fails. close_v2 frees it and
            // does nothing for null.
            sqlite3_close_v2(m_db);
            m_db = nullptr;
            return rc;
        }
        sqlite3_busy_timeout(m_db, kBusyTimeoutMs);
        return SQLITE_OK;
    }
    void Close() override {
        if (m_db != nullptr) {
            // close_v2 rather than close: a statement a caller forgot to release must not keep the
            // file open for ever, and the connection goes away once that statement is freed.
            sqlite3_close_v2(m_db);
            m_db = nullptr;
        }
    }
    int Execute(const char* sql) override {
        if (m_db == nullptr || sql == nullptr) return SQLITE_MISUSE;
        // sqlite3_exec runs each statement in sql in turn and stops at the first error.
        return sqlite3_exec(m_db, sql, nullptr, nullptr, nullptr);
    }
    NbRows* Query(const char* sql) override {
        sqlite3_stmt* stmt = compile(sql);
        if (stmt == nullptr) return nullptr;
        if (sqlite3_step(stmt) != SQLITE_ROW) {
            sqlite3_finalize(stmt);
            return nullptr;
        }
        // The cursor takes over stmt, which is already on its first row. If allocation fails, stmt
        // is finalized so it does not outlive the call.
        auto* rows = new (std::nothrow) RowsImpl(stmt, true);
        if (rows == nullptr) sqlite3_finalize(stmt);
        return rows;
    }
    NbStatement* Prepare(const char* sql) override {
        sqlite3_stmt* stmt = compile(sql);
        if (stmt == nullptr) return nullptr;
        auto* statement = new (std::nothrow) StatementImpl(stmt);
        if (statement == nullptr) sqlite3_finalize(stmt);
        return statement;
    }
    int GetErrorCode() override { return m_db != nullptr ? sqlite3_errcode(m_db) : SQLITE_MISUSE; }
    const char* GetErrorMessage() override {
        return m_db != nullptr ? sqlite3_errmsg(m_db) : "database is not open";
    }
    int GetChanges() override { return m_db != nullptr ? sqlite3_changes(m_db) : 0; }
    int LastInsertRowId() override {
        // The cast cuts the 64-bit rowid, so a rowid such as 2^40 does not come back as itself.
        return m_db != nullptr ? static_cast<int>(sqlite3_last_insert_rowid(m_db)) : 0;
    }

private:
    sqlite3_stmt* compile(const char* sql) {
        if (m_db == nullptr || sql == nullptr) return nullptr;
        sqlite3_stmt* stmt = nullptr;
        // On failure, stmt is finalized, which does nothing when SQLite left it null. Text holding
        // only whitespace or a comment compiles to a null stmt and so also yields null.
        if (sqlite3_prepare_v2(m_db, sql, -1, &stmt, nullptr) != SQLITE_OK) {
            sqlite3_finalize(stmt);
            return nullptr;
        }
        return stmt;
    }

    // SQLite opens lazily and falls back to read-only silently; either would leave the program
    // running with every later statement failing. Reading the schema makes a file that is not a
    // database fail here, and a file we cannot write is refused outright.
    int checkUsable() {
        // count(*) forces SQLite to read the schema, so a file that is not a database fails here
        // with SQLITE_NOTADB.
        int rc = sqlite3_exec(m_db, "SELECT count(*) FROM sqlite_master;", nullptr, nullptr, nullptr);
        if (rc != SQLITE_OK) return rc;
        // This is reported when SQLite could only get read access to the file.
        if (sqlite3_db_readonly(m_db, "main") != 0) return SQLITE_READONLY;
        return SQLITE_OK;
    }

    sqlite3* m_db = nullptr;
};

} // namespace

extern "C" {

NBDB_API NbDatabase* NbCreateDatabaseObject() {
    return new (std::nothrow) DatabaseImpl();
}

NBDB_API void NbDestroyDatabaseObject(NbDatabase** database) {
    if (database == nullptr || *database == nullptr) return;
    // The base destructor is protected, hence the cast. Only pointers from NbCreateDatabaseObject
    // may be passed.
    delete static_cast<DatabaseImpl*>(*database);
    *database = nullptr;
}
}
