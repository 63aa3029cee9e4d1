// A database worker on a real file in a fresh temporary folder, plus a second connection for
// looking at the file the way another process would.
#pragma once

#include "store/db_worker.h"

#include <nimbrel/nbdb.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

class StoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/yk_store_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder = pattern;
    }
    void TearDown() override {
        worker.Close();
        std::filesystem::remove_all(folder);
    }

    std::filesystem::path dbFile() const { return folder / "Yomiraku.dat"; }

    // Every row of sql on a connection of its own, its first columns joined by "|" (NULL as "~").
    std::vector<std::string> rowsOf(const char* sql, int columns = 1) const {
        std::vector<std::string> result;
        NbDatabase* db = NbCreateDatabaseObject();
        EXPECT_EQ(db->Open(dbFile().c_str(), 0), 0) << db->GetErrorMessage();
        if (NbRows* rows = db->Query(sql)) {
            do {
                std::string line;
                for (int i = 0; i < columns; ++i) {
                    const char* text = rows->GetText(i);
                    line += (i > 0 ? "|" : "") + std::string(text != nullptr ? text : "~");
                }
                result.push_back(line);
            } while (rows->Next());
            rows->Release();
        }
        NbDestroyDatabaseObject(&db);
        return result;
    }

    // Runs sql on a connection of its own (to build files of older layouts).
    void execute(const char* sql) const {
        NbDatabase* db = NbCreateDatabaseObject();
        ASSERT_EQ(db->Open(dbFile().c_str(), 0), 0);
        EXPECT_EQ(db->Execute(sql), 0) << db->GetErrorMessage() << " in " << sql;
        NbDestroyDatabaseObject(&db);
    }

    std::filesystem::path folder;
    Yomiraku::DBWorker worker;
};
