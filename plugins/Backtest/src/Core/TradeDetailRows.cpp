// Trade-detail records into table columns, a whole column at a time.
#include "TradeDetailRows.h"

#include "BacktestTableUtil.h"
#include "Exceptions.h"
#include "Util.h"
#include "Vector.h"

namespace qrn::BacktestPlugin {

// The flags choose which optional column groups columnsOf appends after the eleven fixed columns,
// and so how many columns each flush or single-row conversion yields. Set them before the first
// flushInto or rowColumns call, so every batch has the same column count.
void TradeDetailRows::setLayout(bool withYield, bool withQuoteParty, bool withOrderInfo, bool withQueuePosition,
                                bool withSeqNum, bool withTradeSeqNum, bool withAlgo) {
    yield = withYield;
    quoteParty = withQuoteParty;
    orderInfo = withOrderInfo;
    queuePosition = withQueuePosition;
    seqNum = withSeqNum;
    tradeSeqNum = withTradeSeqNum;
    algo = withAlgo;
}

// Records live in fixed arrays of BLOCK entries. A new array is allocated only when every slot of
// the existing ones is in use. For example, with a BLOCK of 1024, only the 1025th add allocates a
// second array. Growing the vector moves only the unique_ptrs, never the arrays, so earlier
// records stay where they are. After flushInto sets used back to 0, later adds reuse the same
// arrays.
TradeDetailRecord& TradeDetailRows::add() {
    if (used == blocks.size() * BLOCK) blocks.push_back(std::make_unique<TradeDetailRecord[]>(BLOCK));
    return record(used++);
}

namespace {
// Fills buffer with one value per row through get(rows(i)). It then builds an empty column of the
// given type with capacity count and appends the whole buffer in one call. T picks that call at
// compile time: long long serves both DT_LONG and DT_TIMESTAMP, and const char* goes to
// appendString. Callers pass the same buffer to every column of one element type, so it is resized
// and overwritten for each column rather than reallocated.
template <class T, class At, class Get>
VectorSP gather(DATA_TYPE type, At rows, size_t count, std::vector<T>& buffer, Get get) {
    buffer.resize(count);
    for (size_t i = 0; i < count; ++i) buffer[i] = get(rows(i));
    int n = static_cast<int>(count);
    VectorSP column = Util::createVector(type, 0, n);
    bool ok;
    if constexpr (std::is_same_v<T, long long>)
        ok = column->appendLong(buffer.data(), n);
    else if constexpr (std::is_same_v<T, int>)
        ok = column->appendInt(buffer.data(), n);
    else if constexpr (std::is_same_v<T, double>)
        ok = column->appendDouble(buffer.data(), n);
    else
        ok = column->appendString(buffer.data(), n);
    if (!ok) throw RuntimeException("[PLUGIN::BACKTEST] Append table failed: a trade-detail column refused its rows");
    return column;
}
}  // namespace

// rows maps an index to a record, so the same column layout serves both one record (rowColumns)
// and the block store (flushInto). The four buffers are shared by all columns of their element
// type.
template <class At>
std::vector<ConstantSP> TradeDetailRows::columnsOf(At rows, size_t count) const {
    std::vector<long long> longs;
    std::vector<int> ints;
    std::vector<double> doubles;
    std::vector<const char*> texts;
    using R = const TradeDetailRecord&;
    // These eleven fixed columns always come first, in this order; the optional groups below
    // follow in flag order.
    std::vector<ConstantSP> columns{
        gather(DT_LONG, rows, count, longs, [](R r) { return r.orderId; }),
        gather(DT_STRING, rows, count, texts, [](R r) { return r.symbol.c_str(); }),
        gather(DT_INT, rows, count, ints, [](R r) { return r.direction; }),
        gather(DT_TIMESTAMP, rows, count, longs, [](R r) { return r.sendTime; }),
        gather(DT_DOUBLE, rows, count, doubles, [](R r) { return r.orderPrice; }),
        gather(DT_LONG, rows, count, longs, [](R r) { return r.orderQty; }),
        gather(DT_TIMESTAMP, rows, count, longs, [](R r) { return r.tradeTime; }),
        gather(DT_DOUBLE, rows, count, doubles, [](R r) { return r.tradePrice; }),
        gather(DT_LONG, rows, count, longs, [](R r) { return r.tradeQty; }),
        gather(DT_INT, rows, count, ints, [](R r) { return r.status; }),
        gather(DT_STRING, rows, count, texts, [](R r) { return r.label.c_str(); })};
    if (yield) columns.push_back(gather(DT_DOUBLE, rows, count, doubles, [](R r) { return r.yield; }));
    if (quoteParty) columns.push_back(gather(DT_STRING, rows, count, texts, [](R r) { return r.quoteParty.c_str(); }));
    if (orderInfo) columns.push_back(gather(DT_STRING, rows, count, texts, [](R r) { return r.info.c_str(); }));
    // Queue position adds five columns: the four queue volumes in index order, then the depth with
    // a better price.
    if (queuePosition) {
        for (int q = 0; q < 4; ++q)
            columns.push_back(gather(DT_LONG, rows, count, longs, [q](R r) { return r.queue.volumes[q]; }));
        columns.push_back(gather(DT_INT, rows, count, ints, [](R r) { return r.queue.depthWithBetterPrice; }));
    }
    if (seqNum) columns.push_back(gather(DT_LONG, rows, count, longs, [](R r) { return r.seqNum; }));
    if (tradeSeqNum) columns.push_back(gather(DT_LONG, rows, count, longs, [](R r) { return r.tradeSeqNum; }));
    // The algo group adds four columns: algo order type, mother order id, time in force and expire
    // time.
    if (algo) {
        columns.push_back(gather(DT_INT, rows, count, ints, [](R r) { return r.algoOrderType; }));
        columns.push_back(gather(DT_LONG, rows, count, longs, [](R r) { return r.motherOrderId; }));
        columns.push_back(gather(DT_INT, rows, count, ints, [](R r) { return r.timeInForce; }));
        columns.push_back(gather(DT_TIMESTAMP, rows, count, longs, [](R r) { return r.expireTime; }));
    }
    return columns;
}

// The accessor ignores its index and always yields the same record, so each column has exactly one
// row.
std::vector<ConstantSP> TradeDetailRows::rowColumns(const TradeDetailRecord& record) const {
    return columnsOf([&record](size_t) -> const TradeDetailRecord& { return record; }, 1);
}

// With no records this does nothing. If gathering or appending throws, used is left as it was, so
// the records stay buffered. The arrays are kept, so only used needs resetting for them to be
// reused.
void TradeDetailRows::flushInto(const TableSP& table, const ResultLayout& layout) {
    if (used == 0) return;
    auto at = [this](size_t i) -> const TradeDetailRecord& { return record(i); };
    std::vector<ConstantSP> columns = columnsOf(at, used);
    appendResultCols(table, layout, columns);
    used = 0;
}

}  // namespace qrn::BacktestPlugin
