// The crypto quotation loop: decimal rows in table order, one time step per
// timestamp, marks and matching in the account that trades the row's contract;
// new times, new trading days and the end ("END" or the end marker) go through
// the core's day cycle, whose hooks the owner fills here: the step's delivery
// to onBar or onSnapshot, the accounts' day start and day end, the live orders
// closed and the accounts ended at the end of the run.
#include "Crypto/Cryptocurrency.h"

#include <iostream>

#include "ArrayVector.h"
#include "Exceptions.h"
#include "MarketRowRefusals.h"
#include "PluginBasics.h"
#include "RowWalk.h"
#include "SymbolBase.h"
#include "Table.h"
#include "UserPolicy.h"
#include "VectorUtil.h"

namespace qrn::BacktestPlugin {

namespace {
// Copies the collected row indexes into an INT vector sized exactly to them, the form that
// policy->selectRows is given here; an empty list gives an empty vector.
VectorSP rowNumbers(const std::vector<int>& rows) {
    VectorSP v = Util::createVector(DT_INT, 0, static_cast<INDEX>(rows.size()));
    v->appendInt(rows.data(), static_cast<int>(rows.size()));
    return v;
}

// Builds the expected quotation columns in order. Bars have four key columns and then eight
// DECIMAL128 scalars. Snapshots have four keys, five scalars, four level arrays (extra value 1),
// high and low, and for SNAPSHOT_TRADE_QUOTES two trade arrays at the end. SnapshotColumns::bind
// indexes snapshot columns by these positions (4 to 8 and 13, 14 for scalars, 9 to 12 for levels,
// 15 and 16 for trades), so any reordering here must be matched there.
Fields quotationFields(crypto::QuotationType type) {
    const DATA_TYPE DEC = DT_DECIMAL128;
    if (type == crypto::BAR_QUOTES) {
        Fields bars{{"contractType", DT_INT, 0}, {"symbol", DT_SYMBOL, 0}, {"tradeTime", DT_TIMESTAMP, 0},
                    {"tradingDay", DT_DATE, 0}};
        for (const char* n : {"close", "open", "low", "high", "volume", "upLimitPrice", "downLimitPrice", "amount"})
            bars.push_back(Field{n, DEC, 0});
        return bars;
    }
    Fields snapshots{{"contractType", DT_INT, 0}, {"symbol", DT_SYMBOL, 0}, {"timestamp", DT_TIMESTAMP, 0},
                     {"tradingDay", DT_DATE, 0}};
    for (const char* n : {"lastPrice", "upLimitPrice", "downLimitPrice", "totalBidQty", "totalOfferQty"})
        snapshots.push_back(Field{n, DEC, 0});
    for (const char* n : {"bidPrice", "bidQty", "offerPrice", "offerQty"}) snapshots.push_back(Field{n, DEC, 1});
    for (const char* n : {"highPrice", "lowPrice"}) snapshots.push_back(Field{n, DEC, 0});
    if (type == crypto::SNAPSHOT_TRADE_QUOTES)
        for (const char* n : {"tradePrice", "tradeQty"}) snapshots.push_back(Field{n, DEC, 1});
    return snapshots;
}

// The trade-detail columns of the accounts' matching engines.
Fields tradeDetailFields(bool queuePosition) {
    const DATA_TYPE DEC = DT_DECIMAL128;
    Fields fields{{"orderId", DT_LONG, 0},        {"symbol", DT_STRING, 0},   {"direction", DT_INT, 0},
                  {"sendTime", DT_TIMESTAMP, 0},  {"orderPrice", DEC, 0},     {"orderQty", DEC, 0},
                  {"tradeTime", DT_TIMESTAMP, 0}, {"tradePrice", DEC, 0},     {"tradeQty", DEC, 0},
                  {"orderStatus", DT_INT, 0},     {"label", DT_STRING, 0}};
    // With queue-position output, four more DECIMAL128 volume columns and an INT depth column
    // follow label.
    if (queuePosition) {
        for (const char* n : {"openVolumeWithBetterPrice", "openVolumeWithWorsePrice", "openVolumeAtOrderPrice",
                              "priorOpenVolumeAtOrderPrice"})
            fields.push_back(Field{n, DEC, 0});
        fields.push_back(Field{"depthWithBetterPrice", DT_INT, 0});
    }
    return fields;
}
}  // namespace

namespace crypto {
// The snapshot fields read straight from the converted columns when every one is a single
// in-memory block (tables as users build them); the schema's stream reads the others.
class SnapshotColumns {
public:
    // Takes raw data pointers for every field. It returns false as soon as one column is not a
    // plain vector of the expected type, a decimal column's scale is not decimal128::SCALE, the
    // symbol column has no symbol base, or an array column is not a FastArrayVector with
    // contiguous values and index; on false the caller reads rows through the schema stream
    // instead.
    bool bind(const Schema& schema, bool withTrades) {
        // Yields the contiguous data only for a vector of exactly the given type, and null
        // otherwise, which bind treats as a failed binding.
        auto data = [&](size_t i, DATA_TYPE type) -> const void* {
            const ConstantSP& c = schema.getColumn(i);
            return c->isVector() && c->getType() == type ? static_cast<const Vector*>(c.get())->getDataArray() : nullptr;
        };
        contract = static_cast<const int*>(data(0, DT_INT));
        codes = static_cast<const int*>(data(1, DT_SYMBOL));
        times = static_cast<const long long*>(data(2, DT_TIMESTAMP));
        days = static_cast<const int*>(data(3, DT_DATE));
        if (!contract || !codes || !times || !days) return false;
        SymbolBaseSP base = schema.getColumn(1)->getSymbolBase();
        if (base.isNull()) return false;
        // A different symbol base gives codes different strings, so the name cache is dropped and
        // the table number advances; the same base keeps its cache across tables.
        if (base.get() != symbols.get()) {
            names.clear();
            known.clear();
            ++table;
        }
        symbols = base;
        // Positions of lastPrice, upLimitPrice, downLimitPrice, totalBidQty, totalOfferQty,
        // highPrice and lowPrice in the quotationFields order; read fills its targets in this same
        // order.
        const size_t scalarFields[7] = {4, 5, 6, 7, 8, 13, 14};
        for (int k = 0; k < 7; ++k) {
            const ConstantSP& c = schema.getColumn(scalarFields[k]);
            scalars[k] = static_cast<const int128*>(data(scalarFields[k], DT_DECIMAL128));
            if (!scalars[k] || c->getExtraParam() != decimal128::SCALE) return false;
        }
        // The trade price and quantity arrays at positions 15 and 16 are bound only for
        // snapshot-with-trade tables; otherwise only the four level arrays are bound.
        arrayCount = withTrades ? 6 : 4;
        const size_t arrayFields[6] = {9, 10, 11, 12, 15, 16};
        for (int k = 0; k < arrayCount; ++k) {
            arrays[k] = dynamic_cast<const FastArrayVector*>(schema.getColumn(arrayFields[k]).get());
            if (!arrays[k]) return false;
            const VectorSP& values = arrays[k]->getValueVector();
            if (values->getType() != DT_DECIMAL128 || values->getExtraParam() != decimal128::SCALE) return false;
            arrayValues[k] = static_cast<const int128*>(values->getDataArray());
            // getRowStart and getRowLength in read need the index data as well as the values in
            // one block.
            if (!arrayValues[k] || arrays[k]->getIndexVector()->getDataArray() == nullptr) return false;
        }
        return true;
    }

    // The number of the current symbol table: codes of different tables never meet.
    unsigned long long symbolTable() const { return table; }
    // The raw symbol code of row i; it only identifies a symbol together with symbolTable().
    int codeOf(int i) const { return codes[i]; }

    // Fills one snapshot from absolute table row i, using the pointers of the last successful
    // bind. A contract code outside 0..3 is reported on stderr and becomes UNKNOWN_CONTRACT
    // instead of failing the row.
    void read(int i, ContractType& type, QuotationSnapshot& q) {
        int code = contract[i];
        if (code < 0 || code > 3) {
            std::cerr << "unknown contract type: " << code << std::endl;
            code = UNKNOWN_CONTRACT;
        }
        type = static_cast<ContractType>(code);
        q.symbol = nameOf(codes[i]);
        q.timestamp = times[i];
        q.tradingDay = days[i];
        decimal128* targets[7] = {&q.lastPrice, &q.upLimitPrice, &q.downLimitPrice, &q.totalBidQty,
                                  &q.totalOfferQty, &q.highPrice, &q.lowPrice};
        // The int128 is stored as the decimal's raw value, which relies on bind having checked
        // that the column scale equals decimal128::SCALE.
        for (int k = 0; k < 7; ++k) targets[k]->raw = scalars[k][i];
        std::vector<int128>* levels[6] = {&q.bidPrice, &q.bidQty, &q.offerPrice, &q.offerQty, &q.tradePrice,
                                          &q.tradeQty};
        // Each level is copied as the slice that starts at getRowStart(i) and spans
        // getRowLength(i) values. When arrayCount is 4, the trade vectors are left untouched.
        for (int k = 0; k < arrayCount; ++k) {
            const int128* first = arrayValues[k] + arrays[k]->getRowStart(i);
            levels[k]->assign(first, first + arrays[k]->getRowLength(i));
        }
    }

private:
    // Caches each code's string on first use. Both vectors grow to code + 1, so code 7 on an empty
    // cache grows them to 8 and fetches only entry 7.
    const std::string& nameOf(int code) {
        if (code >= static_cast<int>(names.size())) {
            names.resize(code + 1);
            known.resize(code + 1, false);
        }
        if (!known[code]) {
            names[code] = symbols->getSymbol(code).getString();
            known[code] = true;
        }
        return names[code];
    }

    // Raw pointers into the bound table's columns; they are only usable while that table lives,
    // and every bind resets them.
    const int* contract = nullptr;
    const int* codes = nullptr;
    const long long* times = nullptr;
    const int* days = nullptr;
    const int128* scalars[7] = {};
    const FastArrayVector* arrays[6] = {};
    const int128* arrayValues[6] = {};
    int arrayCount = 0;
    SymbolBaseSP symbols;
    // Advances on each change of symbol base, so equal codes from different bases are never taken
    // as the same symbol.
    unsigned long long table = 0;
    std::vector<std::string> names;  // by symbol code
    // Marks which names entries hold a fetched string, as opposed to entries created by resize.
    std::vector<bool> known;
};
}  // namespace crypto

// Processes one user table under the caller's heap: the first table starts the backtest, rows are
// checked against the expected column names, then the bar or snapshot walk runs. popHeap on both
// the normal and the exception path keeps pushHeap balanced.
void Cryptocurrency::appendQuotationMsg(Heap* h, const TableSP& table) {
    pushHeap(h);
    try {
        // beforeBacktest needs this first table, because the indicator stream engines are created
        // against it.
        if (!started) beforeBacktest(table);
        std::vector<std::string> names;
        for (const Field& f : quotationFields(quotationType)) names.push_back(f.name);
        refuseUnplaceableRows(table, names);
        if (quotationType == crypto::BAR_QUOTES)
            appendBarQuotation(table);
        else
            appendSnapshotQuotation(table);
    } catch (...) {
        popHeap();
        throw;
    }
    popHeap();
}

// Ends the run through the core's finishRun under the caller's heap, popping the heap whether or
// not finishRun throws.
void Cryptocurrency::appendEndMarker(Heap* h) {
    pushHeap(h);
    try {
        finishRun(heap);
    } catch (...) {
        popHeap();
        throw;
    }
    popHeap();
}

// Sets the schema's expected layout and gives each account a new matching engine, whose
// trade-detail columns depend on outputQueuePosition. It then builds the indicators subscribed
// during initialize, marks the run started and closes the initialize window, so later
// accountSubscribeIndicator calls are refused.
void Cryptocurrency::beforeBacktest(const TableSP& table) {
    quotationSchema.setFields(quotationFields(quotationType), "Quotation");
    Fields details = tradeDetailFields(config.outputQueuePosition != 0);
    for (CryptocurrencyEngine& a : accounts) {
        // The account's engine is set to empty before the one named <account name>_backtest is
        // obtained.
        a.setMatchEngine(ConstantSP());
        a.setMatchEngine(a.getMatchEngine(a.getName() + "_backtest", "commodity", details));
    }
    // The strategy caller is shared: one stream engine per kind serves every account's rows.
    for (int j = 0; j < 3; ++j) {
        // Each subscription becomes one indicator named <owner>_<account
        // type>_reactiveState_<kind>, built against the first table; index j assumes the three
        // accounts and the pendingIndicators slots share the same order.
        for (auto& [kind, subscription] : pendingIndicators[j])
            createIndicator(heap, kind, subscription.first,
                            table, name + "_" + accounts[j].accountTypeName() + "_reactiveState_" + kind,
                            subscription.second);
        // Emptied subscriptions mean the indicators are built; genCryptoIndicatorColumns and
        // setIndicatorRealtimeTables then use the strategy caller's indicators.
        pendingIndicators[j].clear();
    }
    started = true;
    inInitialize = false;
}

// Records the new step's time in the status data, then checks whether a forced stop was requested;
// this runs once per new time.
void Cryptocurrency::startStep(long long time) {
    statusData.snapshotTimestamp = time;
    checkForceStop();
}

// What the owner's snapshot and bar rows share: the row's time and trading day (set by `open`), the
// window of trading days, and the step a new time begins.
struct Cryptocurrency::OwnerRows {
    // readBlock only records the block's first row, because rows are read one at a time in open;
    // first + b is the absolute table row.
    static constexpr int blockRows() { return BLOCK; }
    Cryptocurrency& e;
    int first = 0;
    ContractType contract = UNKNOWN_CONTRACT;
    long long rowTime = 0;
    int day = 0;
    void readBlock(int from, int) { first = from; }
    void beforeRow(Heap*, int) {}
    long long time(int) const { return rowTime; }
    int date(int, long long) const { return day; }
    // A row is outside the run when its trading day falls before startDay or after endDay; its
    // time is not considered.
    bool outside(long long, int date) const { return date < e.startDay || date > e.endDay; }
    bool beforeDay(Heap*, int, long long, int) { return true; }
    // A trading day is noticed with a new time only.
    bool startsDay(long long time, int date) const {
        // Both the time and the date must differ from the last ones. A new time on the same date
        // gives false, and a new time on a new date gives true.
        return time != e.lastQuotationTime && date != e.lastQuotationDate;
    }
    // Starts the step of a new time (the core's step runs the funding part); false for a symbol outside
    // the universe.
    bool enter(Heap* h, long long time, int date, const std::string& symbol) {
        // Only the first row of a new time runs the core's step and startStep; later rows with the
        // same time join that step.
        if (time != e.lastQuotationTime) {
            e.stepWithinDay(h, time, date);
            e.startStep(time);
        }
        // An empty universe admits every symbol. A symbol outside the universe is skipped,
        // although its row may already have started the step.
        return e.universe.empty() || e.universe.count(symbol);
    }
};

// Prepares the table in the policy, points the schema at it, tries direct binding and walks every
// row. The SnapshotColumns object is kept on the owner, so its name cache and table number last
// across tables.
void Cryptocurrency::appendSnapshotQuotation(const TableSP& table) {
    // Snapshot rows read one at a time (their levels are decimal arrays); a step is a new time.
    struct SnapshotRows : OwnerRows {
        // pieces is msgAsPiecesOnSnapshot, which gathers a table's rows and keeps them at the
        // table's end instead of delivering each row. raw means bind succeeded and open reads
        // through direct.
        bool pieces, withTrades, raw;
        crypto::SnapshotColumns& direct;
        crypto::QuotationSnapshot q;
        SnapshotRows(Cryptocurrency& owner, bool pieces, bool withTrades, bool raw, crypto::SnapshotColumns& direct)
            : OwnerRows{owner}, pieces(pieces), withTrades(withTrades), raw(raw), direct(direct) {}
        // contract is reset first, so a read that leaves it unset gives UNKNOWN_CONTRACT. The
        // stream path must call nextRow exactly once per row to stay aligned, while the direct
        // path indexes row first + b. A symbol "END" marks the end row.
        RowKind open(Heap*, int b) {
            contract = UNKNOWN_CONTRACT;
            if (raw) {
                direct.read(first + b, contract, q);
            } else {
                e.quotationSchema >> contract >> q.symbol >> q.timestamp >> q.tradingDay >> q.lastPrice >>
                    q.upLimitPrice >> q.downLimitPrice >> q.totalBidQty >> q.totalOfferQty >> q.bidPrice >>
                    q.bidQty >> q.offerPrice >> q.offerQty >> q.highPrice >> q.lowPrice;
                if (withTrades) e.quotationSchema >> q.tradePrice >> q.tradeQty;
                e.quotationSchema.nextRow();
            }
            // These values feed time() and date(), which drive the step and day decisions.
            rowTime = q.timestamp;
            day = q.tradingDay;
            return q.symbol == "END" ? RowKind::END : RowKind::ROW;
        }
        // Returns true even for a skipped symbol, so the walk goes on; an accepted row updates its
        // contract's account and is recorded for delivery.
        bool take(Heap* h, int b, long long time, int date) {
            if (!enter(h, time, date, q.symbol)) return true;
            CryptocurrencyEngine& account = e.accountOfContract(contract, q.symbol);
            // The code is -1 when rows come through the schema stream; a bound row passes its code
            // with the current symbol table number.
            int code = raw ? direct.codeOf(first + b) : -1;
            // A result of 3 ends the run through noEnoughCash, which throws.
            if (account.updatePrice(q, code, direct.symbolTable()) == 3) e.noEnoughCash(account);
            e.currentRows.push_back(first + b);
            // Without pieces, each accepted row is delivered at once, so currentRows then holds
            // just that row.
            if (!pieces) e.onSnapshot();
            return true;
        }
        // With pieces, the rows left at the table's end are saved in the policy, and pendingRows
        // lets a later onSnapshot deliver them.
        void tableEnd(Heap*) {
            if (pieces && !e.currentRows.empty()) e.keepPendingRows(false);
        }
    };
    // The schema is pointed at the table before bind, because bind reads its columns from the
    // schema.
    policy->prepareTable(heap, table, true);
    quotationSchema.setTable(table);
    if (!snapshotColumns) snapshotColumns = std::make_shared<crypto::SnapshotColumns>();
    crypto::SnapshotColumns& direct = *snapshotColumns;
    bool withTrades = quotationType == crypto::SNAPSHOT_TRADE_QUOTES;
    bool raw = direct.bind(quotationSchema, withTrades);
    SnapshotRows rows(*this, config.msgAsPiecesOnSnapshot, withTrades, raw, direct);
    walkRows(heap, table->size(), rows);
}

void Cryptocurrency::appendBarQuotation(const TableSP& table) {
    // Bar rows read one at a time through the schema; a step is a new time.
    struct BarRows : OwnerRows {
        // With minute bars, a step is delivered as soon as every universe symbol has its bar;
        // otherwise bars wait for the core's step flush.
        bool minuteBars;
        std::string symbol;
        decimal128 close, open_, low, high, volume, upLimit, downLimit, amount;
        BarRows(Cryptocurrency& owner, bool minuteBars) : OwnerRows{owner}, minuteBars(minuteBars) {}
        // Every bar field is read through the schema in quotationFields order, with the time and
        // date going straight into rowTime and day.
        RowKind open(Heap*, int) {
            contract = UNKNOWN_CONTRACT;
            e.quotationSchema >> contract >> symbol >> rowTime >> day >> close >> open_ >> low >> high >> volume >>
                upLimit >> downLimit >> amount;
            e.quotationSchema.nextRow();
            return symbol == "END" ? RowKind::END : RowKind::ROW;
        }
        bool take(Heap* h, int b, long long time, int date) {
            if (!enter(h, time, date, symbol)) return true;
            CryptocurrencyEngine& account = e.accountOfContract(contract, symbol);
            // updateBar takes a different order from the columns: open, low, high, close, volume,
            // amount, up limit, down limit.
            const decimal128 bar[8] = {open_, low, high, close, volume, amount, upLimit, downLimit};
            if (account.updateBar(symbol, time, bar) == 3) e.noEnoughCash(account);
            e.currentRows.push_back(first + b);
            e.stepSymbols.insert(symbol);
            // Example: with a three-symbol universe, the third distinct symbol at one time fires
            // onBar, which clears stepSymbols. With an empty universe the sizes never match after
            // an insert, so bars wait for the step flush.
            if (minuteBars && e.stepSymbols.size() == e.universe.size()) e.onBar();
            return true;
        }
        void tableEnd(Heap*) {
            // Unlike snapshots, bar rows left at the table's end are always kept, whatever the
            // pieces setting.
            if (!e.currentRows.empty()) e.keepPendingRows(true);
        }
    };
    policy->prepareTable(heap, table, true);
    quotationSchema.setTable(table);
    BarRows rows(*this, config.dataType == MINUTE_BAR);
    walkRows(heap, table->size(), rows);
}

// Selects the gathered rows under the indicator of their kind, saves them in the policy and sets
// pendingRows, so a later onSnapshot delivers them even if currentRows is empty.
void Cryptocurrency::keepPendingRows(bool isBar) {
    policy->selectRows(rowNumbers(currentRows), ConstantSP(), isBar, isBar ? BAR_INDICATOR : SNAPSHOT_INDICATOR);
    policy->saveRows();
    currentRows.clear();
    pendingRows = true;
}

// Does nothing when the step has no bar symbol. Otherwise it delivers the rows with
// lastQuotationTime as the bar time, and clearing stepSymbols restarts the minute-bar count.
void Cryptocurrency::onBar() {
    if (stepSymbols.empty()) return;
    policy->selectRows(rowNumbers(currentRows), ConstantSP(), true, BAR_INDICATOR);
    policy->setBarTime(lastQuotationTime);
    policy->onBar(heap, nullptr, 0);
    currentRows.clear();
    stepSymbols.clear();
    pendingRows = false;
}

void Cryptocurrency::onSnapshot() {
    // Rows an earlier table kept are delivered too, also at the end of the run.
    if (currentRows.empty() && !pendingRows) return;
    policy->selectRows(rowNumbers(currentRows), ConstantSP(), false, SNAPSHOT_INDICATOR);
    policy->onSnapshot(heap, nullptr, false, 0);
    currentRows.clear();
    pendingRows = false;
}

// ---- the core's day cycle in the crypto order

void Cryptocurrency::flushOwnStep(Heap*) {
    // The core's step flush delivers bars or snapshots according to the table kind.
    if (quotationType == crypto::BAR_QUOTES)
        onBar();
    else
        onSnapshot();
}

// Each account starts the new trading day with its date.
void Cryptocurrency::onDayStart(Heap*, int, int date) {
    for (CryptocurrencyEngine& a : accounts) a.beforeTrade(date);
}

void Cryptocurrency::settleDay(Heap*) {
    // A run that never saw a trading day has no day to close.
    if (lastQuotationDate == 0) return;
    // Each account closes the trading day.
    for (CryptocurrencyEngine& a : accounts) a.afterTrade();
}

// The core's pending step is closed first; then each account closes its live orders.
void Cryptocurrency::closePendingStep(Heap* h) {
    BacktestEngine::closePendingStep(h);
    for (CryptocurrencyEngine& a : accounts) a.closeOrders();
}

// Each account ends its backtest before the core finalizes.
void Cryptocurrency::beforeFinalize(Heap*) {
    for (CryptocurrencyEngine& a : accounts) a.afterBacktest();
}

// Always throws, naming the account type and the time of the current step.
void Cryptocurrency::noEnoughCash(const CryptocurrencyEngine& account) const {
    throw RuntimeException(PREFIX + "accout " + account.accountTypeName() + " no enough cash at timestamp " +
                           std::to_string(lastQuotationTime));
}

}  // namespace qrn::BacktestPlugin
