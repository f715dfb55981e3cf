// The OLTP store's C++ face: options, refusals with their texts, transactions
// and the tables its connection's session resolves by name.
#include <gtest/gtest.h>

#include <unistd.h>

#include <climits>
#include <filesystem>
#include <functional>
#include <string>

#include "DerevoDOLib.h"
#include "Exceptions.h"
#include "OltpStore.h"
#include "Session.h"
#include "Types.h"

// Its own namespace: the file may share a unity batch with other tests.
namespace oltp_store_test {

using namespace qrn;

namespace {

class OltpStoreTest : public ::testing::Test {
protected:
    // The directory name holds the process id and the test name, so parallel runs and separate
    // tests never share a store. Anything left from an earlier run is removed first.
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() /
               ("oltp_store_test_" + std::to_string(::getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    static std::vector<ColumnDesc> columns() {
        // The fourth field is the decimal scale. INT_MIN means no scale, which is why the
        // DECIMAL64 case below is refused.
        return {{"id", "", DT_LONG, INT_MIN}, {"v", "", DT_DOUBLE, INT_MIN}, {"s", "", DT_STRING, INT_MIN}};
    }

    std::filesystem::path dir_;
};

// Turns a call into its error text, or "(no error)", so a missing throw shows up as a text
// mismatch and not as a crash.
std::string messageOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "(no error)";
}

TEST_F(OltpStoreTest, RefusalsCarryTheirTexts) {
    oltp::DBOption readOnly;
    readOnly.readOnly = true;
    // Read-only mode does not create the store, so an absent directory is refused.
    EXPECT_EQ(messageOf([&] { oltp::DB db(dir_.string(), readOnly); }),
              "The OLTP store at " + dir_.string() + " does not exist.");

    oltp::DB db(dir_.string(), oltp::DBOption());
    oltp::Connection c(db);
    struct Case {
        const char* name;
        std::function<void()> call;
        std::string text;
    } cases[] = {
        {"commit without a transaction", [&] { c.commit(); }, "There is no active transaction."},
        {"rollback without a transaction", [&] { c.rollback(); }, "There is no active transaction."},
        {"drop of an absent table", [&] { c.dropTable("t"); }, "Table 't' does not exist."},
        {"a column type the store does not keep",
         [&] { c.createTable("u", {{"a", "", DT_ANY, INT_MIN}}, {}, {}); }, "Unsupported column type ANY for an OLTP table."},
        {"a decimal without its scale",
         [&] { c.createTable("u", {{"a", "", DT_DECIMAL64, INT_MIN}}, {}, {}); }, "Column 'a' of type DECIMAL64 needs a scale in [0, 18]."},
        {"a key column the table lacks", [&] { c.createTable("u", columns(), {"nope"}, {}); }, "Table 'u' has no column 'nope'."},
    };
    for (const Case& k : cases) EXPECT_EQ(messageOf(k.call), k.text) << k.name;

    // Table "t" gets key column "id" and one more index entry over "s".
    c.createTable("t", columns(), {"id"}, {{true, {"s"}}});
    EXPECT_EQ(messageOf([&] { c.createTable("t", columns(), {"id"}, {}); }), "Table 't' already exists.");
    c.beginTransaction();
    EXPECT_EQ(messageOf([&] { c.beginTransaction(); }), "A transaction is already active.");
    c.rollback();
    // the refused creations left nothing behind
    EXPECT_EQ(c.listAllTable(), std::vector<std::string>{"t"});
}

TEST_F(OltpStoreTest, TablesResolveInTheConnectionsSessionAndTransactionsIsolate) {
    oltp::DB db(dir_.string(), oltp::DBOption());
    oltp::Connection writer(db);
    oltp::Connection reader(db);
    writer.createTable("t", columns(), {"id"}, {});
    writer.createTable("a", columns(), {}, {});
    // Tables made through one connection are visible at once to another connection on the same
    // store.
    EXPECT_EQ(reader.listAllTable(), (std::vector<std::string>{"t", "a"}));

    writer.execute("tableInsert(t, 1 2, 1.5 2.5, `x`y)");
    writer.beginTransaction();
    EXPECT_TRUE(writer.isInActiveTransactionContext());
    writer.execute("tableInsert(objByName(`t), 3, 3.5, 'z')");
    EXPECT_EQ(writer.execute("exec count(*) from t")->getLong(), 3);
    // Rows inserted inside an open transaction are seen by the writer (3 rows) but not by the
    // reader (2 rows).
    EXPECT_EQ(reader.execute("exec count(*) from t")->getLong(), 2);
    writer.commit();
    EXPECT_FALSE(writer.isInActiveTransactionContext());
    // After the commit, rows 2 and 3 give 2.5 + 3.5 = 6.
    EXPECT_EQ(reader.execute("exec sum(v) from t where id >= 2")->getDouble(), 6.0);
    // a name no store table has stays undefined, in the store's session and in any other
    EXPECT_THROW(writer.execute("nosuch"), RuntimeException);
    // A session made outside the store does not see its tables by name.
    EXPECT_THROW(DerevoDOLib::runScript(DerevoDOLib::createSession(), "select * from t"), RuntimeException);
    writer.dropTable("a");
    EXPECT_EQ(reader.listAllTable(), std::vector<std::string>{"t"});
}

}  // namespace

}  // namespace oltp_store_test
