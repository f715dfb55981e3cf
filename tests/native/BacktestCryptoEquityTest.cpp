// The cryptocurrency owner's equity of all three accounts at once: one row per
// account, spot first, each the row getEquity writes for that account type.
#include <gtest/gtest.h>

#include "ExceptionText.h"

#include <string>
#include <vector>

#include "BacktestEngine.h"
#include "BacktestService.h"
#include "ContainerUtil.h"
#include "Crypto/Cryptocurrency.h"
#include "DerevoDOLib.h"
#include "Dictionary.h"
#include "FunctionDef.h"
#include "Scalar.h"
#include "Session.h"
#include "Table.h"
#include "TemporalScalar.h"
#include "Vector.h"
#include "VectorUtil.h"
#include "Void.h"

namespace qrn::BacktestPlugin {
namespace backtest_crypto_equity_test {

// A user-defined callback that takes exactly three arguments and returns a Void. It gives
// createBacktester an onSnapshot entry that does nothing.
class NoopOnSnapshot : public FunctionDef {
public:
    NoopOnSnapshot() : FunctionDef(USERDEFFUNC, "onSnapshot", 3, 3) {}
    ConstantSP call(Heap*, std::vector<ConstantSP>&) override { return new Void(); }
    ConstantSP getInstance() const override { return new Void(); }
    ConstantSP getValue() const override { return new Void(); }
};

// Builds a DECIMAL128 vector of scale 8 from whole units. Each unit is multiplied by 10^8 into its
// raw value, so 1 becomes raw 100000000, which reads as 1.00000000.
VectorSP decimals(const std::vector<long long>& units) {
    int n = static_cast<int>(units.size());
    VectorSP v = Util::createVector(DT_DECIMAL128, n, n, true, 8);
    std::vector<int128> raw;
    for (long long u : units) raw.push_back(static_cast<int128>(u) * 100000000);
    v->setDecimal128(0, n, 8, raw.data());
    return v;
}

// Starts empty with capacity for every value, so appendInt fills it to exactly values.size()
// items.
VectorSP ints(DATA_TYPE type, const std::vector<int>& values) {
    VectorSP v = Util::createVector(type, 0, static_cast<INDEX>(values.size()));
    v->appendInt(values.data(), static_cast<int>(values.size()));
    return v;
}

VectorSP symbols(const std::vector<std::string>& names) {
    VectorSP v = Util::createVector(DT_SYMBOL, 0, static_cast<INDEX>(names.size()));
    v->appendString(names.data(), static_cast<int>(names.size()));
    return v;
}

// Members initialise in declaration order, so heap is taken from the session created just above
// it. The destructor drops the engine by the same name the constructor created it under.
struct CryptoFixture {
    SessionSP session = DerevoDOLib::createSession();
    Heap* heap = session->getHeap().get();
    ConstantSP handle;
    std::string name = "crypto_equity_all_accounts";

    CryptoFixture() {
        registerBacktestHostFunctions();
        // Opening cash for each account. The test expects these back as strings at eight decimal
        // places.
        DictionarySP cash = Util::createDictionary(DT_STRING, SymbolBaseSP(), DT_ANY, SymbolBaseSP());
        cash->set(new String("spot"), new Double(1000.5));
        cash->set(new String("futures"), new Double(2000));
        cash->set(new String("option"), new Double(300.25));
        // One funding row for BTCPERP, with a zero funding rate and a zero mark price.
        std::vector<ConstantSP> fundingColumns{symbols({"BTCPERP"}), Util::createVector(DT_TIMESTAMP, 1),
                                               decimals({0}), decimals({0})};
        TableSP funding = Util::createTable({"symbol", "settlementTime", "lastFundingRate", "markPrice"},
                                            fundingColumns);
        DictionarySP config = Util::createDictionary(DT_STRING, SymbolBaseSP(), DT_ANY, SymbolBaseSP());
        config->set(new String("startDate"), new Date(19723));
        // The window runs 365 days past startDate.
        config->set(new String("endDate"), new Date(20088));
        config->set(new String("strategyGroup"), new String("cryptocurrency"));
        config->set(new String("cash"), cash);
        config->set(new String("dataType"), new Int(1));
        config->set(new String("matchingMode"), new Int(1));
        config->set(new String("fundingRate"), funding);
        DictionarySP callbacks = Util::createDictionary(DT_STRING, SymbolBaseSP(), DT_ANY, SymbolBaseSP());
        callbacks->set(new String("onSnapshot"), new NoopOnSnapshot());
        // Two contracts, both of size 1 and trade unit 1 with zero fees and margin. BTCUSDT has
        // contractType 0 and BTCPERP has contractType 2.
        std::vector<ConstantSP> referenceColumns{
            symbols({"BTCUSDT", "BTCPERP"}), ints(DT_INT, {0, 2}), decimals({1, 1}), decimals({0, 0}),
            decimals({1, 1}), decimals({0, 0}), decimals({0, 0}), ints(DT_INT, {2, 2})};
        TableSP reference = Util::createTable({"symbol", "contractType", "contractSize", "marginRatio", "tradeUnit",
                                               "takerRate", "makerRate", "deliveryCommissionMode"},
                                              referenceColumns);
        // Arguments in the order createBacktester reads them: name, config, callbacks, a false
        // flag and the contract reference table.
        std::vector<ConstantSP> args{new String(name), config, callbacks, new Bool(false), reference};
        handle = createBacktester(heap, args);
    }
    ~CryptoFixture() {
        std::vector<ConstantSP> args{new String(name)};
        dropBacktestEngine(heap, args);
    }
};

TEST(BacktestCryptoEquity, WithoutAnAccountTypeEveryAccountHasItsRow) {
    CryptoFixture f;
    // The engine comes back with its mutex held. The test unlocks it by hand before its
    // assertions, so a failing assertion cannot leave it locked.
    BacktestEngineSP engine = lockBacktestEngine(f.handle);
    // The static_cast relies on strategyGroup "cryptocurrency" having produced a Cryptocurrency
    // engine.
    auto* crypto = static_cast<Cryptocurrency*>(engine.get());
    // The heap is pushed around the getEquity calls and popped before the unlock.
    crypto->pushHeap(f.heap);
    TableSP all = crypto->getEquity().getAs<Table>();
    std::vector<TableSP> one;
    for (const char* account : {"spot", "futures", "option"}) one.push_back(crypto->getEquity(account).getAs<Table>());
    // An empty account type is refused. messageOf captures the exception's text for the check at
    // the end.
    std::string refusal = messageOf([&] { crypto->getEquity(std::string()); });
    crypto->popHeap();
    engine->mutex.unlock();

    // Three rows, one per account, with as many columns as a single-account table.
    ASSERT_EQ(all->size(), 3);
    ASSERT_EQ(all->columns(), one[0]->columns());
    const char* names[] = {"spot", "futures", "option"};
    const char* cash[] = {"1000.50000000", "2000.00000000", "300.25000000"};
    for (int r = 0; r < 3; ++r) {
        SCOPED_TRACE(names[r]);
        ASSERT_EQ(one[r]->size(), 1);
        for (int c = 0; c < all->columns(); ++c) {
            EXPECT_EQ(all->getColumnName(c), one[r]->getColumnName(c));
            EXPECT_EQ(all->getColumnType(c), one[r]->getColumnType(c));
            // Cells are compared through their string forms: row r of the combined table against
            // row 0 of that account's own table.
            EXPECT_EQ(all->getColumn(c)->get(r)->getString(), one[r]->getColumn(c)->get(0)->getString());
        }
        // No market data has been appended, and the test expects getInt to read -1 from every
        // tradeDate.
        EXPECT_EQ(all->getColumn("tradeDate")->getInt(r), -1);
        EXPECT_EQ(all->getColumn("accountType")->getString(r), names[r]);
        // With no positions, totalEquity equals cash for each account.
        EXPECT_EQ(all->getColumn("cash")->get(r)->getString(), cash[r]);
        EXPECT_EQ(all->getColumn("totalEquity")->get(r)->getString(), cash[r]);
    }
    // The refused name is printed after the colon, so an empty name leaves the message ending in
    // ": ".
    EXPECT_EQ(refusal, "[PLUGIN::BACKTEST] unknown accountType: ");
}

}  // namespace backtest_crypto_equity_test
}  // namespace qrn::BacktestPlugin
