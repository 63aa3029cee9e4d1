// The database component through its public interfaces only, on real files.
#include <nimbrel/nbdb.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

constexpr int kRange = 25;  // SQLITE_RANGE
constexpr int kNotADb = 26; // SQLITE_NOTADB

class NbdbTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the six X characters in place, so pattern then names a new folder,
        // which TearDown removes.
        char pattern[] = "/tmp/nbdb_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder = pattern;
        db = NbCreateDatabaseObject();
        ASSERT_NE(db, nullptr);
        ASSERT_EQ(db->Open((folder / "test.db").c_str(), 0), 0);
        // Column u is UNIQUE so that a repeated value makes an insert fail in
        // PreparedStatementRunsAgainAfterResetAndFailures.
        ASSERT_EQ(db->Execute("CREATE TABLE t(i INTEGER, s TEXT, b BLOB, u TEXT UNIQUE);"), 0);
    }
    void TearDown() override {
        NbDestroyDatabaseObject(&db);
        // Destroying must also set the caller's pointer to null.
        EXPECT_EQ(db, nullptr);
        fs::remove_all(folder);
    }

    // The first column of the first row of sql as text ("<none>" without a row, "<null>" for NULL).
    std::string scalar(const char* sql) {
        NbRows* rows = db->Query(sql);
        if (rows == nullptr) return "<none>";
        const char* text = rows->GetText(0);
        std::string value = text != nullptr ? text : "<null>";
        rows->Release();
        return value;
    }

    fs::path folder;
    NbDatabase* db = nullptr;
};

} // namespace

TEST_F(NbdbTest, BoundValuesReadBackByNameAndIndex) {
    NbStatement* insert = db->Prepare("INSERT INTO t(i, s, b, u) VALUES(?, ?, ?, ?)");
    ASSERT_NE(insert, nullptr);
    const char blob[] = {'a', '\0', 'b'};
    EXPECT_EQ(insert->BindInt(1, -7), 0);
    EXPECT_EQ(insert->BindText(2, "plain", 65001), 0);
    EXPECT_EQ(insert->BindBlob(3, blob, 3), 0);
    EXPECT_EQ(insert->BindNull(4), 0);
    // The statement has four parameters, so both 5 and 0 fall outside 1..4.
    EXPECT_EQ(insert->BindInt(5, 1), kRange);
    EXPECT_EQ(insert->BindInt(0, 1), kRange);
    ASSERT_EQ(insert->Run(), 0);
    EXPECT_EQ(db->LastInsertRowId(), 1);
    EXPECT_EQ(db->GetChanges(), 1);

    // Reset keeps the old bindings. All four are bound again here, so nothing from the first row
    // carries over.
    insert->Reset();
    insert->BindInt64(1, 1LL << 40);
    insert->BindText16(2, u"\u6f2b\u753b");
    // A null pointer with length 0 stores an empty blob, which reads back below with size 0.
    insert->BindBlob(3, nullptr, 0);
    insert->BindText(4, "\xc2\xfe", 936);
    ASSERT_EQ(insert->Run(), 0);
    EXPECT_EQ(db->LastInsertRowId(), 2);
    insert->Release();

    NbRows* rows = db->Query("SELECT i, s, b, u FROM t ORDER BY rowid");
    ASSERT_NE(rows, nullptr);
    EXPECT_EQ(rows->GetColumnIndex("S"), 1);
    EXPECT_EQ(rows->GetColumnIndex("missing"), -1);
    EXPECT_EQ(rows->GetColumnIndex(nullptr), -1);
    EXPECT_EQ(rows->GetInt(0), -7);
    EXPECT_STREQ(rows->GetText(1), "plain");
    ASSERT_EQ(rows->GetBlobSize(2), 3);
    EXPECT_EQ(std::string(static_cast<const char*>(rows->GetBlob(2)), 3), std::string(blob, 3));
    EXPECT_EQ(rows->GetText(3), nullptr) << "NULL reads as no text";
    // The SELECT has columns 0..3, so index 4 fails valid() and reads as NULL.
    EXPECT_EQ(rows->GetText(4), nullptr) << "a column out of range reads as NULL";
    EXPECT_EQ(rows->GetInt(-1), 0);
    ASSERT_TRUE(rows->Next());
    EXPECT_EQ(rows->GetInt64(0), 1LL << 40);
    EXPECT_STREQ(rows->GetText(1), "\xe6\xbc\xab\xe7\x94\xbb") << "UTF-16 is stored as the same text";
    EXPECT_EQ(rows->GetBlobSize(2), 0);
    EXPECT_STREQ(rows->GetText(3), "\xe6\xbc\xab") << "code page 936 converted to UTF-8";
    // Even after Next returns false, the cursor must still be released.
    EXPECT_FALSE(rows->Next());
    rows->Release();
}

TEST_F(NbdbTest, TextCodePages) {
    NbStatement* select = db->Prepare("SELECT ?");
    ASSERT_NE(select, nullptr);
    const struct {
        const char* text;
        int codePage;
        const char* expected; // null: the bind is refused
    } cases[] = {
        {"caf\xc3\xa9", 65001, "caf\xc3\xa9"},
        {"caf\xc3\xa9", 0, "caf\xc3\xa9"}, // the tests run in a UTF-8 or C locale
        {"caf\xe9", 1252, "caf\xc3\xa9"},
        {"\xb3\xc2", 950, "\xe9\xba\xbb"},
        {"\xff\xfe broken", 936, "\xff\xfe broken"}, // kept as its bytes
        {"x", 99999, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        select->Reset();
        // In a UTF-8 or C locale, charsetOf(0) yields "UTF-8", so the 0 case binds its bytes
        // unchanged. For 99999 the test expects iconv_open to reject "CP99999", which makes
        // BindText return SQLITE_MISUSE.
        int rc = select->BindText(1, c.text, c.codePage);
        if (c.expected == nullptr) {
            EXPECT_NE(rc, 0);
            continue;
        }
        ASSERT_EQ(rc, 0);
        NbRows* rows = select->Query();
        ASSERT_NE(rows, nullptr);
        EXPECT_STREQ(rows->GetText(0), c.expected);
        rows->Release();
    }
    select->Release();
}

TEST_F(NbdbTest, PreparedStatementRunsAgainAfterResetAndFailures) {
    NbStatement* insert = db->Prepare("INSERT INTO t(u) VALUES(?)");
    NbStatement* find = db->Prepare("SELECT rowid FROM t WHERE u=?");
    ASSERT_NE(insert, nullptr);
    ASSERT_NE(find, nullptr);
    const struct {
        const char* u;
        bool inserted;
    } rows[] = {{"a", true}, {"b", true}, {"a", false}, {"c", true}};
    for (const auto& row : rows) {
        insert->Reset();
        insert->BindText(1, row.u, 65001);
        // Run resets the statement even after the failed insert, so the next pass can bind and run
        // again.
        EXPECT_EQ(insert->Run() == 0, row.inserted) << row.u;
        if (!row.inserted) {
            EXPECT_NE(db->GetErrorCode(), 0);
        }
    }
    EXPECT_EQ(scalar("SELECT count(*) FROM t"), "3");

    for (const char* u : {"c", "zzz", "b"}) {
        find->Reset();
        find->BindText(1, u, 65001);
        NbRows* rows = find->Query();
        if (std::string(u) == "zzz") {
            // No row gives a null cursor, so there is nothing to release.
            EXPECT_EQ(rows, nullptr);
            continue;
        }
        ASSERT_NE(rows, nullptr) << u;
        EXPECT_EQ(rows->GetInt(0), std::string(u) == "c" ? 3 : 2);
        rows->Release();
    }
    // A cursor left open is ended by the next query on its statement.
    find->Reset();
    find->BindText(1, "b", 65001);
    ASSERT_NE(find->Query(), nullptr);
    // The first cursor was deliberately left unreleased. Query finds it still active, resets and
    // steps from the start, so row b (rowid 2) comes back again.
    NbRows* again = find->Query();
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->GetInt(0), 2);
    again->Release();
    insert->Release();
    find->Release();
}

TEST_F(NbdbTest, FailuresAreAnsweredNotUndefined) {
    EXPECT_EQ(db->Query("SELECT * FROM t"), nullptr) << "no row";
    EXPECT_EQ(db->Query("SELEKT nonsense"), nullptr);
    EXPECT_EQ(db->Prepare("SELEKT nonsense"), nullptr);
    EXPECT_EQ(db->Prepare(nullptr), nullptr);
    EXPECT_NE(db->Execute("CREATE TABLE t(x);"), 0) << "already exists";
    EXPECT_NE(std::string(db->GetErrorMessage()), "");
    // Open closes first and then refuses the null path, so the checks below run on a closed
    // object.
    EXPECT_NE(db->Open(nullptr, 0), 0);
    EXPECT_EQ(db->Prepare("SELECT 1"), nullptr) << "a failed open leaves the object closed";
    EXPECT_NE(db->Execute("SELECT 1"), 0);
    EXPECT_EQ(db->LastInsertRowId(), 0);
    // Flags are checked before the file is touched.
    EXPECT_NE(db->Open((folder / "other.db").c_str(), 1), 0) << "flags must be 0";

    NbDestroyDatabaseObject(nullptr);
    NbDatabase* none = nullptr;
    NbDestroyDatabaseObject(&none);
}

TEST_F(NbdbTest, OpenRefusesWhatIsNotADatabaseAndKeepsIt) {
    const fs::path junk = folder / "junk.dat";
    std::ofstream(junk, std::ios::binary) << std::string(4096, '\x5a');
    // The open itself is accepted, and the schema read in checkUsable then fails with
    // SQLITE_NOTADB.
    EXPECT_EQ(db->Open(junk.c_str(), 0), kNotADb);
    // An unchanged size shows that the refused file was not written to.
    EXPECT_EQ(fs::file_size(junk), 4096u);
    // stat reports a folder, not a regular file, so Open returns SQLITE_CANTOPEN before SQLite is
    // called.
    EXPECT_NE(db->Open(folder.c_str(), 0), 0) << "a folder";
    ASSERT_EQ(db->Open((folder / "test.db").c_str(), 0), 0) << "the object opens a good file afterwards";
    // The reopened test.db still holds the empty table t from SetUp.
    EXPECT_EQ(scalar("SELECT count(*) FROM t"), "0");
}

// The result of Open on path as a user without rights to it: root ignores file modes, so as root
// the open runs in a child that has dropped to nobody.
int openAsUnprivileged(const fs::path& path) {
    // When not running as root, file modes already apply to this process.
    if (geteuid() != 0) {
        NbDatabase* db = NbCreateDatabaseObject();
        int rc = db->Open(path.c_str(), 0);
        NbDestroyDatabaseObject(&db);
        return rc;
    }
    pid_t child = fork();
    if (child == 0) {
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(255);
        NbDatabase* db = NbCreateDatabaseObject();
        // An exit status carries only the low 8 bits. For SQLite result codes these are the
        // primary code, which stays non-zero. 255 is kept for a failed privilege drop.
        _exit(db->Open(path.c_str(), 0) & 0xff);
    }
    int status = 0;
    waitpid(child, &status, 0);
    // A child killed by a signal gives -1, which still counts as refused and differs from 255.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(NbdbTest, OpenRefusesFilesItCannotReadOrWrite) {
    // test.db is closed so the copies below are taken from a closed file.
    db->Close();
    // The mkdtemp folder allows only its owner, so it is opened up to let the unprivileged child
    // reach the copies.
    fs::permissions(folder, fs::perms::all);
    const struct {
        const char* name;
        fs::perms mode;
    } cases[] = {{"unreadable.dat", fs::perms::none},
                 {"readonly.dat", fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read}};
    // For the unreadable file, the open or the schema read fails. For the read-only one, SQLite
    // falls back to read-only and checkUsable returns SQLITE_READONLY.
    for (const auto& c : cases) {
        fs::copy_file(folder / "test.db", folder / c.name);
        fs::permissions(folder / c.name, c.mode);
        const int rc = openAsUnprivileged(folder / c.name);
        EXPECT_NE(rc, 0) << c.name;
        EXPECT_NE(rc, 255) << "could not drop privileges";
    }
}

TEST_F(NbdbTest, PrepareFromASecondThreadWhileAnotherRuns) {
    std::atomic<bool> writing{true};
    // The writer and the main loop share db, but each thread uses only statements it prepared
    // itself.
    std::thread writer([&] {
        NbStatement* insert = db->Prepare("INSERT INTO t(i, s) VALUES(?, ?)");
        for (int i = 0; i < 3000; ++i) {
            // BEGIN at 0 and "COMMIT; BEGIN;" every 500 rows give six batches, the last committed
            // after the loop.
            if (i % 500 == 0) db->Execute(i == 0 ? "BEGIN;" : "COMMIT; BEGIN;");
            insert->Reset();
            insert->BindInt(1, i);
            insert->BindText(2, "row", 65001);
            insert->Run();
        }
        db->Execute("COMMIT;");
        insert->Release();
        writing = false;
    });
    int prepared = 0;
    // The loop prepares at least once, even if the writer finishes before the first pass.
    while (writing || prepared == 0) {
        NbStatement* count = db->Prepare("SELECT count(*), max(i) FROM t WHERE s=?");
        ASSERT_NE(count, nullptr);
        count->BindText(1, "row", 65001);
        if (NbRows* rows = count->Query()) {
            // 3000 is the most rows the writer ever inserts, so no count can exceed it.
            EXPECT_LE(rows->GetInt(0), 3000);
            rows->Release();
        }
        count->Release();
        ++prepared;
    }
    writer.join();
    EXPECT_EQ(scalar("SELECT count(*) FROM t"), "3000");
}
