// The database component: one SQLite 3 file behind three small interfaces (database, prepared
// statement, row cursor). The local store and the favorites import are its only callers.
//
// Errors are return values, never exceptions. Numeric results are SQLite result codes: 0 means
// success. Text goes in and comes out as UTF-8 unless a function says otherwise.
// Threads: one NbDatabase may be used from several threads at once (the connection is opened in
// serialized mode), but a single NbStatement or NbRows must be used by one thread at a time.
#pragma once

#include <cstddef>

#define NBDB_API __attribute__((visibility("default")))

class NbRows;
class NbStatement;

// An open (or not yet opened) database connection. The operations are in fixed slot order.
class NbDatabase {
public:
    // Opens the file at pathUtf8, creating it when absent. flags must be 0. Returns 0 on success;
    // non-zero when the path is null, the file cannot be opened for writing, or the file exists
    // but is not a database (it is then left untouched). Opening an open object closes it first.
    virtual int Open(const char* pathUtf8, int flags) = 0;
    // Closes the connection. Every statement and row cursor must have been released before.
    virtual void Close() = 0;
    // Runs one or more SQL statements and discards their rows. Returns 0 on success.
    virtual int Execute(const char* sql) = 0;
    // Runs sql and returns a cursor on its first row, or null when there is no row or sql fails.
    // The caller releases the cursor with NbRows::Release.
    virtual NbRows* Query(const char* sql) = 0;
    // Compiles sql into a statement, or returns null when it does not compile or the database is
    // not open. Safe while another thread runs other statements. Release with NbStatement::Release.
    virtual NbStatement* Prepare(const char* sql) = 0;
    // SQLite result code of the most recent failed call on this connection (0 when none failed).
    virtual int GetErrorCode() = 0;
    // English text of that error; never null, valid until the next call on this connection.
    virtual const char* GetErrorMessage() = 0;
    // Number of rows changed by the most recent INSERT, UPDATE or DELETE.
    virtual int GetChanges() = 0;
    // Rowid of the most recent successful INSERT on this connection, cut to 32 bits.
    virtual int LastInsertRowId() = 0;

protected:
    ~NbDatabase() = default;
};

// A compiled statement. Parameters are numbered from 1; a bad index returns SQLITE_RANGE (25).
// Bindings stay in place across Reset, Run and Query until they are bound again.
class NbStatement {
public:
    // Frees the statement. Its row cursor must have been released before.
    virtual void Release() = 0;
    // Makes the statement ready to be bound and run again. Returns 0.
    virtual int Reset() = 0;
    // Sets every parameter back to NULL.
    virtual int ClearBindings() = 0;
    // Binds a copy of length bytes as a blob; null bytes with length 0 bind an empty blob.
    virtual int BindBlob(int index, const void* bytes, int length) = 0;
    // Binds a copy of NUL-terminated UTF-16 text in native byte order; null binds NULL.
    virtual int BindText16(int index, const char16_t* text) = 0;
    // Binds a copy of NUL-terminated 8-bit text in the given code page: 65001 is UTF-8, 0 is the
    // charset of the current locale, any other number the Windows code page of that number. Text
    // that cannot be converted is stored as its bytes. null binds NULL. Unknown code pages fail.
    virtual int BindText(int index, const char* text, int codePage) = 0;
    // Binds NULL.
    virtual int BindNull(int index) = 0;
    // Binds a 32-bit integer.
    virtual int BindInt(int index, int value) = 0;
    // Binds a 64-bit integer.
    virtual int BindInt64(int index, long long value) = 0;
    // Runs a statement that yields no rows (any rows are skipped). Returns 0 on success.
    virtual int Run() = 0;
    // Runs the statement and returns a cursor on its first row, or null when there is no row or
    // it fails. The cursor belongs to the statement: release it before running the statement
    // again or releasing the statement.
    virtual NbRows* Query() = 0;

protected:
    ~NbStatement() = default;
};

// A cursor on the current row of a query. A column index out of range reads as NULL.
class NbRows {
public:
    // Ends the query and frees the cursor.
    virtual void Release() = 0;
    // The column as a 64-bit integer (0 for NULL).
    virtual long long GetInt64(int column) = 0;
    // The column as a 32-bit integer (0 for NULL).
    virtual int GetInt(int column) = 0;
    // The column as a floating-point number (0.0 for NULL).
    virtual double GetDouble(int column) = 0;
    // Moves to the next row; false when no row follows (the cursor then stays valid to release).
    virtual bool Next() = 0;
    // The column's bytes, valid until Next or Release; null for NULL or an empty value.
    virtual const void* GetBlob(int column) = 0;
    // Length in bytes of the column as a blob.
    virtual int GetBlobSize(int column) = 0;
    // The column as NUL-terminated UTF-8 text valid until Next or Release, or null for NULL.
    virtual const char* GetText(int column) = 0;
    // Index of the column of that name (ASCII case ignored), or -1 when there is none.
    virtual int GetColumnIndex(const char* name) = 0;

protected:
    ~NbRows() = default;
};

extern "C" {
// Creates an unopened database object, or returns null when memory runs out.
NBDB_API NbDatabase* NbCreateDatabaseObject();
// Closes and frees *database and sets *database to null. A null pointer or null object is ignored.
NBDB_API void NbDestroyDatabaseObject(NbDatabase** database);
}
