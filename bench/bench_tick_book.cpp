// Replays a synthetic XSHE trading day (100 symbols, several million order, cancel and trade
// records, a few thousand user orders resting and crossing) through the tick order books and
// the tick handlers, and prints market records per second on one core.
#include <ctime>
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <random>
#include <unordered_map>
#include <vector>

#include "ContainerUtil.h"
#include "Dictionary.h"
#include "ScalarUtil.h"
#include "SimulatorPlugin.h"
#include "Stock/XSHEStockTickHandler.h"
#include "Table.h"
#include "Vector.h"
#include "VectorUtil.h"

using namespace qrn;
using namespace qrn::MatchingEnginePlugin;

namespace {

// Midnight of day 20000 counted from the Unix epoch, in milliseconds. Every generated timestamp is
// at or after OPEN on this day.
constexpr long long DAY = 20000LL * 86400000LL;
constexpr long long OPEN = DAY + 34200000;  // 09:30

// One replay step. When user is set, only order is filled; otherwise only record is filled. The
// other member stays value-initialised.
struct Event {
    int symbol;
    bool user;  // a user order instead of a market record
    HqTickOrderInfo record;
    ExtraType::UserOrderInfo order;
};

// The same day as order-by-order events for a peer backtester: an order rests only with what
// is left after its fills, and a trade is a fill of the resting (maker) order.
struct PeerEvent {
    // The fields total 48 bytes: 4+4+8+8+8+8+4+4. pad makes the last 4 bytes a real field set to
    // 0, so the raw records written with fwrite carry no indeterminate padding.
    int32_t symbol;
    int32_t kind;  // 0 add, 1 cancel, 2 maker fill, 3 user order
    int64_t time;  // ms
    // Price in currency units. peer() divides the generator's integer thousandths by 1000, so
    // 22340 becomes 22.34.
    double price;
    double qty;
    uint64_t orderId;
    int32_t isBuy;
    int32_t pad = 0;
};

// A reference matcher that turns random order flow into a consistent stream of order, cancel
// and trade records.
class Generator {
public:
    // Each book starts at a mid that is a multiple of 10 from 10000 to 29990. For example, rng %
    // 20000 = 12345 gives 12345 / 10 * 10 = 12340, so the mid is 22340.
    Generator(int symbols, int perSymbol, unsigned seed) : rng_(seed), books_(symbols) {
        for (Book& b : books_) b.mid = 10000 + static_cast<long long>(rng_() % 20000) / 10 * 10;
        long long time = OPEN;
        long long userId = 1;
        // A capacity hint of 1.3 records per step. A step emits at most one order or cancel plus
        // its trades, so the vector still grows past this when crossing is heavy.
        events_.reserve(static_cast<size_t>(symbols) * perSymbol * 13 / 10);
        // Steps pick a random symbol, so records per symbol vary around perSymbol rather than
        // equal it.
        for (long long n = 0; n < static_cast<long long>(symbols) * perSymbol; ++n) {
            int s = static_cast<int>(rng_() % symbols);
            // Each step adds 0, 1 or 2 ms. The clock therefore never goes back, which keeps record
            // times non-decreasing across all symbols, and advances about one ms per step on
            // average.
            time += rng_() % 3;  // a 4-hour day of millisecond steps
            // The market step runs first, so a user order placed at this n prices off the mid as
            // this step left it.
            step(s, time);
            // A user order follows steps 0, 1500, 3000 and so on. The default 4,000,000 steps give
            // 2667 of them.
            if (n % 1500 == 0) {
                Event e{s, true, {}, {}};
                Book& b = books_[s];
                // User order ids count from 1 in their own sequence. They are separate from each
                // book's market order numbers.
                e.order.orderId = userId++;
                e.order.time = time;
                e.order.isBuy = rng_() % 2 == 0;
                e.order.orderType = LIMIT_ORDER;
                e.order.qty = e.order.remainQty = 100 * (1 + rng_() % 5);
                // off runs from -20 to 40 in steps of 10. A buy is priced at mid+off and a sell at
                // mid-off, so positive offsets reach toward the other side and may cross, while
                // negative ones rest. For example, mid 22340 with a buy and off 40 gives 22380.
                long long off = static_cast<long long>(rng_() % 7) * 10 - 20;
                e.order.price = e.order.orderPrice = b.mid + (e.order.isBuy ? off : -off);
                events_.push_back(e);
                peer(s, 3, time, e.order.price, e.order.qty, e.order.orderId, e.order.isBuy);
            }
        }
    }
    const std::vector<Event>& events() const { return events_; }
    const std::vector<PeerEvent>& peerEvents() const { return peer_; }
    // Counts market records only, so events().size() minus this value is the number of user
    // orders.
    long long marketRecords() const { return records_; }

private:
    // A market order waiting at one price level, holding its order number and unfilled quantity.
    // Levels keep these FIFO, and fills take from the front.
    struct Resting {
        long long no;
        long long qty;
    };
    // One symbol's book. bids sorts descending and asks ascending, so begin() is the best price on
    // each side. live may name orders that were already filled or cancelled. priceOf keeps an
    // entry for a fully filled order until a cancel draws it, and that cancel then finds nothing
    // to drop.
    struct Book {
        long long mid;
        // One counter per book serves both as the new orders' numbers and as every record's
        // seqNum. A symbol's seqNums therefore rise by 1 from 1 with no gaps.
        long long nextNo = 1;
        std::map<long long, std::deque<Resting>, std::greater<long long>> bids;
        std::map<long long, std::deque<Resting>> asks;
        std::vector<std::pair<long long, bool>> live;  // (orderNo, isBuy) candidates for cancels
        std::unordered_map<long long, long long> priceOf;
    };

    void peer(int s, int kind, long long time, long long price, long long qty, long long no, bool isBuy) {
        peer_.push_back(PeerEvent{s, kind, time, price / 1000.0, static_cast<double>(qty),
                                  static_cast<uint64_t>(no), isBuy ? 1 : 0});
    }

    // Only market records pass through here; user orders are pushed directly. That keeps records_
    // equal to the market record count.
    void emit(int s, const HqTickOrderInfo& r) {
        events_.push_back(Event{s, false, r, {}});
        ++records_;
    }

    // Fills the incoming order against the opposite side, best level first and FIFO within a
    // level, while qty remains and the level price is within the limit. Each fill is a trade at
    // the resting level's price. For example, a buy of 500 at 22370 against asks 22350:[300] and
    // 22360:[400] trades 300@22350, then 200@22360, and leaves 200 resting at 22360.
    template <class Side>
    void cross(int s, Book& b, Side& side, long long no, bool isBuy, long long price, long long& qty, long long time) {
        while (qty > 0 && !side.empty()) {
            auto level = side.begin();
            // A buy stops at an ask above its limit, and a sell stops at a bid below it.
            if (isBuy ? level->first > price : level->first < price) break;
            std::deque<Resting>& q = level->second;
            while (qty > 0 && !q.empty()) {
                long long take = std::min(qty, q.front().qty);
                HqTickOrderInfo t;
                t.time = time;
                // In this generator, sourceType 0 is a new order and 1 is a trade or cancel.
                // orderType is 2 for an order, 0 for a trade and 1 for a cancel. main's order-book
                // replay dispatches on these codes.
                t.sourceType = 1;
                t.orderType = 0;
                t.price = level->first;
                t.qty = take;
                // The aggressor's number goes on its own side and the maker's number on the other.
                t.buyNo = isBuy ? no : q.front().no;
                t.sellNo = isBuy ? q.front().no : no;
                t.seqNum = b.nextNo++;
                emit(s, t);
                // The peer stream records the maker's fill on the maker's side, which is !isBuy.
                peer(s, 2, time, level->first, take, q.front().no, !isBuy);
                qty -= take;
                q.front().qty -= take;
                // A filled maker leaves its queue, but its live and priceOf entries stay.
                if (q.front().qty == 0) q.pop_front();
            }
            // Erasing the emptied level lets the next loop pass find the next price at
            // side.begin().
            if (q.empty()) side.erase(level);
        }
    }

    // kind below 30 cancels when any candidate exists, giving about 30% cancels. Otherwise the
    // step adds an order, and kind 88 to 99 (12 of 100 draws) makes it aggressive.
    void step(int s, long long time) {
        Book& b = books_[s];
        unsigned kind = rng_() % 100;
        if (kind < 30 && !b.live.empty()) {
            // Cancel a random earlier order if it still rests.
            size_t i = rng_() % b.live.size();
            auto [no, isBuy] = b.live[i];
            // Swap-with-last removal is O(1), and each candidate is drawn at most once.
            b.live[i] = b.live.back();
            b.live.pop_back();
            auto pit = b.priceOf.find(no);
            // The order is no longer in priceOf, so this step emits nothing.
            if (pit == b.priceOf.end()) return;
            long long price = pit->second;
            // A generic lambda, so one body serves both maps despite their different comparators.
            auto drop = [&](auto& side) -> long long {
                auto level = side.find(price);
                if (level == side.end()) return 0;
                for (auto it = level->second.begin(); it != level->second.end(); ++it)
                    if (it->no == no) {
                        long long q = it->qty;
                        level->second.erase(it);
                        if (level->second.empty()) side.erase(level);
                        return q;
                    }
                return 0;
            };
            long long q = isBuy ? drop(b.bids) : drop(b.asks);
            b.priceOf.erase(pit);
            // A zero quantity means the order was fully filled earlier, so no cancel record is
            // emitted.
            if (q == 0) return;
            HqTickOrderInfo c;
            c.time = time;
            c.sourceType = 1;
            c.orderType = 1;
            // The cancel carries the quantity still resting and the order number on its own side
            // only.
            c.qty = q;
            (isBuy ? c.buyNo : c.sellNo) = no;
            c.seqNum = b.nextNo++;
            emit(s, c);
            peer(s, 1, time, price, q, no, isBuy);
            return;
        }
        bool isBuy = rng_() % 2 == 0;
        bool aggressive = kind >= 88;
        long long off = static_cast<long long>(rng_() % 10) * 10 + 10;
        // Aggressive orders sit 30 beyond the mid toward the other side. Passive ones sit 10 to
        // 100 back on their own side. For example, with mid 22340 a passive buy with off 50 is at
        // 22290, and an aggressive buy is at 22370.
        long long price = aggressive ? (isBuy ? b.mid + 30 : b.mid - 30) : (isBuy ? b.mid - off : b.mid + off);
        long long qty = 100 * (1 + rng_() % 20);
        long long no = b.nextNo++;
        HqTickOrderInfo o;
        o.time = time;
        o.sourceType = 0;
        o.orderType = 2;
        o.price = price;
        o.qty = qty;
        (isBuy ? o.buyNo : o.sellNo) = no;
        o.isBuy = isBuy;
        // An order's seqNum is its own number, taken from the shared counter before any of its
        // trades.
        o.seqNum = no;
        // The order record goes out before its trades, so a consumer sees the order before fills
        // that name it.
        emit(s, o);
        if (isBuy)
            cross(s, b, b.asks, no, true, price, qty, time);
        else
            cross(s, b, b.bids, no, false, price, qty, time);
        // Only the unfilled remainder rests and reaches the peer stream as an add.
        if (qty > 0) {
            peer(s, 0, time, price, qty, no, isBuy);
            if (isBuy)
                b.bids[price].push_back({no, qty});
            else
                b.asks[price].push_back({no, qty});
            b.live.emplace_back(no, isBuy);
            b.priceOf[no] = price;
        }
        // Each aggressive order drifts the mid 10 in its direction. The floor of 1000 keeps
        // passive sell prices, at most mid+100, and buys above zero.
        if (aggressive) b.mid += isBuy ? 10 : -10;
        if (b.mid < 1000) b.mid = 1000;
    }

    // The fixed seed from main makes the whole day, and so both output streams, repeat from run to
    // run.
    std::mt19937_64 rng_;
    std::vector<Book> books_;
    std::vector<Event> events_;
    std::vector<PeerEvent> peer_;
    long long records_ = 0;
};

// CPU time of this thread: "per core" stays meaningful on a busy machine.
double cpuNow() {
    // Thread CPU time makes each measured span count only this thread's work.
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec + ts.tv_nsec * 1e-9;
}

// The names and TICK_TYPES are parallel by index. tickTable fills columns 0 to 10 in this same
// order, so the three must change together.
const std::vector<std::string> TICK_NAMES{"symbol", "symbolSource", "timestamp", "sourceType", "orderType", "price",
                                          "qty",    "buyNo",        "sellNo",    "direction",  "seqNum"};
const std::vector<DATA_TYPE> TICK_TYPES{DT_STRING, DT_STRING, DT_TIMESTAMP, DT_INT, DT_INT, DT_DOUBLE,
                                        DT_LONG,   DT_LONG,   DT_LONG,      DT_INT, DT_LONG};
const std::vector<std::string> ORDER_NAMES{"symbol", "timestamp", "orderType", "price", "orderQty", "direction",
                                           "orderId"};
const std::vector<DATA_TYPE> ORDER_TYPES{DT_STRING, DT_TIMESTAMP, DT_INT, DT_DOUBLE, DT_LONG, DT_INT, DT_LONG};
// The names and DETAIL_TYPES are parallel by index. main builds a table of the same shape inline
// for the handler runs.
const std::vector<std::string> DETAIL_NAMES{"orderId",   "symbol",    "direction",  "sendTime",
                                            "orderPrice", "orderQty", "tradeTime",  "tradePrice",
                                            "tradeQty",  "orderStatus", "sysReceiveTime"};
const std::vector<DATA_TYPE> DETAIL_TYPES{DT_LONG,      DT_STRING, DT_INT,    DT_TIMESTAMP, DT_DOUBLE, DT_LONG,
                                          DT_TIMESTAMP, DT_DOUBLE, DT_LONG,   DT_INT,       DT_NANOTIMESTAMP};

// text is read only for strings. Any other non-double type gets value cast to long long, which
// truncates fractions.
ConstantSP scalar(DATA_TYPE type, const std::string& text, double value) {
    ConstantSP c = Util::createConstant(type);
    if (type == DT_STRING)
        c->setString(QuorinString(text));
    else if (type == DT_DOUBLE)
        c->setDouble(value);
    else
        c->setLong(static_cast<long long>(value));
    return c;
}
ConstantSP stringScalar(const std::string& s) { return scalar(DT_STRING, s, 0); }

// Names are not zero-padded to a width: 7 becomes "00007" and 42 becomes "000042". main builds
// handler and book names the same way, so lookups match.
std::string symbolName(int s) { return "0000" + std::to_string(s); }

// Maps each column name to itself. It is passed beside each schema as the column-name mapping.
ObjectPtr<Dictionary> identityMap(const std::vector<std::string>& names) {
    ObjectPtr<Dictionary> d = Util::createDictionary(DT_STRING, SymbolBaseSP(), DT_STRING, SymbolBaseSP());
    for (const std::string& n : names) d->set(stringScalar(n), stringScalar(n));
    return d;
}

// The market records of events [begin, end) as one table, the way insertMsg receives them.
TableSP tickTable(const std::vector<Event>& events, size_t begin, size_t end) {
    std::vector<std::string> symbols;
    std::vector<long long> times, qtys, buyNos, sellNos, seqNums;
    std::vector<int> sourceTypes, orderTypes, directions;
    std::vector<double> prices;
    // Gathers each column as a C++ vector first, so each engine vector is filled by one bulk
    // append.
    for (size_t i = begin; i < end; ++i) {
        const HqTickOrderInfo& r = events[i].record;
        symbols.push_back(symbolName(events[i].symbol));
        times.push_back(r.time);
        sourceTypes.push_back(r.sourceType);
        orderTypes.push_back(r.orderType);
        // Integer thousandths become currency units, for example 22340 to 22.34.
        prices.push_back(r.price / 1000.0);
        qtys.push_back(r.qty);
        buyNos.push_back(r.buyNo);
        sellNos.push_back(r.sellNo);
        // Direction is 1 for a buy and 2 otherwise. Trades and cancels never set isBuy, so they
        // get 2.
        directions.push_back(r.isBuy ? 1 : 2);
        seqNums.push_back(r.seqNum);
    }
    const int n = static_cast<int>(symbols.size());
    std::vector<ConstantSP> columns;
    // Each vector starts with 0 rows and capacity n, so the appends below set its length.
    for (DATA_TYPE t : TICK_TYPES) columns.push_back(Util::createVector(t, 0, n));
    std::vector<std::string> sources(n, "XSHE");
    static_cast<Vector*>(columns[0].get())->appendString(symbols.data(), n);
    static_cast<Vector*>(columns[1].get())->appendString(sources.data(), n);
    static_cast<Vector*>(columns[2].get())->appendLong(times.data(), n);
    static_cast<Vector*>(columns[3].get())->appendInt(sourceTypes.data(), n);
    static_cast<Vector*>(columns[4].get())->appendInt(orderTypes.data(), n);
    static_cast<Vector*>(columns[5].get())->appendDouble(prices.data(), n);
    static_cast<Vector*>(columns[6].get())->appendLong(qtys.data(), n);
    static_cast<Vector*>(columns[7].get())->appendLong(buyNos.data(), n);
    static_cast<Vector*>(columns[8].get())->appendLong(sellNos.data(), n);
    static_cast<Vector*>(columns[9].get())->appendInt(directions.data(), n);
    static_cast<Vector*>(columns[10].get())->appendLong(seqNums.data(), n);
    return Util::createTable(TICK_NAMES, columns);
}

TableSP orderTable(const Event& e) {
    std::vector<ConstantSP> columns;
    for (DATA_TYPE t : ORDER_TYPES) columns.push_back(Util::createVector(t, 0, 1));
    const std::string symbol = symbolName(e.symbol);
    const long long time = e.order.time, qty = e.order.qty, id = 0;
    const int type = e.order.orderType, direction = e.order.isBuy ? 1 : 2;
    // The same thousandths-to-units scaling as the tick table.
    const double price = e.order.price / 1000.0;
    static_cast<Vector*>(columns[0].get())->appendString(&symbol, 1);
    static_cast<Vector*>(columns[1].get())->appendLong(&time, 1);
    static_cast<Vector*>(columns[2].get())->appendInt(&type, 1);
    static_cast<Vector*>(columns[3].get())->appendDouble(&price, 1);
    static_cast<Vector*>(columns[4].get())->appendLong(&qty, 1);
    static_cast<Vector*>(columns[5].get())->appendInt(&direction, 1);
    static_cast<Vector*>(columns[6].get())->appendLong(&id, 1);
    return Util::createTable(ORDER_NAMES, columns);
}

// The whole day through the plugin's insertMsg: market records between two user orders are one
// table. Tables are built outside the clock.
double engineRun(const std::vector<Event>& events, long long& resultRows) {
    // Output starts empty with room for 1024 rows. The engine appends to it, and its row count is
    // read after the run.
    TableSP details = Util::createTable(DETAIL_NAMES, DETAIL_TYPES, 0, 1024);
    ObjectPtr<Dictionary> config = Util::createDictionary(DT_STRING, SymbolBaseSP(), DT_DOUBLE, SymbolBaseSP());
    config->set(stringScalar("latency"), scalar(DT_DOUBLE, "", -1.0));
    // Argument order: engine name, exchange, config, empty tick schema table, its column mapping,
    // empty order schema table, its column mapping, output table.
    std::vector<ConstantSP> args{stringScalar("bench_tick_engine"),
                                 stringScalar("XSHE"),
                                 config,
                                 Util::createTable(TICK_NAMES, TICK_TYPES, 0, 1),
                                 identityMap(TICK_NAMES),
                                 Util::createTable(ORDER_NAMES, ORDER_TYPES, 0, 1),
                                 identityMap(ORDER_NAMES),
                                 details};
    ConstantSP engine = createMatchEngine(nullptr, args);
    double spent = 0;
    // The argument vector is built before the clock starts, so only insertMsg is timed. Kind 1 is
    // a table of market records and kind 2 a user order.
    auto insert = [&](const TableSP& table, int kind) {
        std::vector<ConstantSP> a{engine, table, scalar(DT_INT, "", kind)};
        double t0 = cpuNow();
        insertMsg(nullptr, a);
        spent += cpuNow() - t0;
    };
    size_t start = 0;
    // i runs one past the end so the last pass flushes market records after the final user order.
    // For events M M U M, i=2 sends rows [0,2) and then the order, and i=4 sends row [3,4).
    for (size_t i = 0; i <= events.size(); ++i) {
        if (i < events.size() && !events[i].user) continue;
        if (i > start) insert(tickTable(events, start, i), 1);
        if (i < events.size()) insert(orderTable(events[i]), 2);
        // Setting start past i excludes the user order from the next market table.
        start = i + 1;
    }
    resultRows = details->rows();
    std::vector<ConstantSP> drop{engine};
    // The engine is dropped only after the output row count has been read.
    dropMatchEngine(nullptr, drop);
    return spent;
}

}  // namespace

// Arguments: [records per symbol] [--dump-peer FILE] writes the day as PeerEvent records.
int main(int argc, char** argv) {
    const int symbols = 100;
    // The default is 100 × 40000 = 4,000,000 generator steps.
    int perSymbol = 40000;
    const char* dumpPath = nullptr;
    // Every argument other than --dump-peer and its path is parsed as records per symbol, and the
    // last one wins.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--dump-peer") == 0 && i + 1 < argc)
            dumpPath = argv[++i];
        else
            perSymbol = std::atoi(argv[i]);
    }
    // Generation is timed separately, so it never counts toward any throughput figure.
    double g0 = cpuNow();
    Generator gen(symbols, perSymbol, 42);
    double g1 = cpuNow();
    const long long records = gen.marketRecords();
    long long users = static_cast<long long>(gen.events().size()) - records;
    std::printf("synthetic XSHE day: %d symbols, %lld market records, %lld user orders (generated in %.2f s)\n",
                symbols, records, users, g1 - g0);
    if (dumpPath != nullptr) {
        // Writes the PeerEvent array raw, in host byte order and layout. The program exits with 1
        // if the file cannot be opened.
        FILE* f = std::fopen(dumpPath, "wb");
        if (f == nullptr) return 1;
        std::fwrite(gen.peerEvents().data(), sizeof(PeerEvent), gen.peerEvents().size(), f);
        std::fclose(f);
    }

    // The books alone.
    {
        std::vector<std::unique_ptr<XSHEStockOrderBook>> books;
        for (int s = 0; s < symbols; ++s) books.push_back(std::make_unique<XSHEStockOrderBook>("0000" + std::to_string(s), 0));
        double t0 = cpuNow();
        // Only market records are replayed; user orders are skipped here.
        for (const Event& e : gen.events()) {
            if (e.user) continue;
            const HqTickOrderInfo& r = e.record;
            XSHEStockOrderBook& b = *books[e.symbol];
            // Dispatches on the generator's codes. The generator sets one of buyNo and sellNo on a
            // cancel, so the nonzero one is the cancelled order's number.
            if (r.sourceType == 0)
                b.addOrder(r.isBuy ? r.buyNo : r.sellNo, r.seqNum, r.time, r.price, r.qty, r.orderType, r.isBuy);
            else if (r.orderType == 1)
                b.cancelOrder(r.seqNum, r.time, r.qty, r.buyNo != 0 ? r.buyNo : r.sellNo);
            else
                b.addTrade(r.seqNum, r.time, r.price, r.qty, r.buyNo, r.sellNo);
        }
        double t1 = cpuNow();
        // The rate divides market records by CPU seconds. User orders are excluded from the count.
        std::printf("order books:   %.2f M records/s per core\n", records / (t1 - t0) / 1e6);
    }

    // The handlers with user orders resting and crossing: the day as it comes (symbols
    // interleaved), then symbol by symbol as a single-instrument backtester replays it.
    std::vector<Event> bySymbol(gen.events());
    // A stable sort groups events by symbol and keeps each symbol's own order, which the
    // per-symbol books depend on.
    std::stable_sort(bySymbol.begin(), bySymbol.end(),
                     [](const Event& a, const Event& b) { return a.symbol < b.symbol; });
    struct Run {
        int latency;
        const std::vector<Event>* events;
        const char* label;
    };
    const Run runs[] = {{NO_LATENCY_MODEL, &gen.events(), "latency -1"},
                        {10, &gen.events(), "latency 10"},
                        {NO_LATENCY_MODEL, &bySymbol, "latency -1, symbol by symbol"}};
    for (const Run& run : runs) {
        const int latency = run.latency;
        // Handlers keep &config. Config and the handlers both live inside this loop body, so
        // config outlives every use.
        Config config;
        config.latency = latency;
        ExtraType::MESExtraConfig extra;
        OutputTableList tables;
        // A fresh output table per run makes each printed row count belong to that run alone.
        tables.orderDetailsTable = Util::createTable(
            {"orderId", "symbol", "direction", "sendTime", "orderPrice", "orderQty", "tradeTime", "tradePrice",
             "tradeQty", "orderStatus", "sysReceiveTime"},
            std::vector<DATA_TYPE>{DT_LONG, DT_STRING, DT_INT, DT_TIMESTAMP, DT_DOUBLE, DT_LONG, DT_TIMESTAMP,
                                   DT_DOUBLE, DT_LONG, DT_INT, DT_NANOTIMESTAMP},
            0, 1024);
        std::vector<std::unique_ptr<XSHEStockTickHandler>> handlers;
        for (int s = 0; s < symbols; ++s)
            handlers.push_back(std::make_unique<XSHEStockTickHandler>("0000" + std::to_string(s), "XSHE", &config,
                                                                       tables, 0, extra));
        double t0 = cpuNow();
        for (const Event& e : *run.events) {
            if (e.user) {
                // Passing a copy leaves the shared event unchanged for the later runs, whatever
                // the handler does to its argument.
                ExtraType::UserOrderInfo o = e.order;
                handlers[e.symbol]->insertUserOrder(o);
            } else {
                HqTickOrderInfo r = e.record;
                handlers[e.symbol]->insertQuote(r);
            }
        }
        double t1 = cpuNow();
        // User orders are processed inside the timed loop but excluded from the count, as in the
        // book run.
        std::printf("tick handlers (%s): %.2f M records/s per core, %lld result rows\n", run.label,
                    records / (t1 - t0) / 1e6,
                    static_cast<long long>(tables.orderDetailsTable->rows()));
    }

    long long engineRows = 0;
    double engineSeconds = engineRun(gen.events(), engineRows);
    std::printf("tick engine (insertMsg of tables, latency -1): %.2f M records/s per core, %lld result rows\n",
                records / engineSeconds / 1e6, engineRows);
    return 0;
}
