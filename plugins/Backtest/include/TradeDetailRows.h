// Trade-detail rows as the order and fill flow writes them: plain records gathered until the
// table is read, then appended to it column by column. A row costs no engine values of its own,
// and the records (with their text capacity) are reused after each flush.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "SmartPointer.h"
#include "Table.h"

namespace qrn::BacktestPlugin {

struct ResultLayout;

// An order's place in the book as the simulator reports it; nulls are LLONG_MIN and INT_MIN.
struct QueuePosition {
    long long volumes[4] = {};  // openVolumeWithBetterPrice ... priorOpenVolumeAtOrderPrice
    int depthWithBetterPrice = 0;
};

// One trade-detail row; nulls are the engine's sentinels (LLONG_MIN, INT_MIN).
struct TradeDetailRecord {
    long long orderId = 0;
    std::string symbol;
    int direction = 0;
    long long sendTime = 0;  // ms
    double orderPrice = 0;
    long long orderQty = 0;
    long long tradeTime = 0;  // ms
    double tradePrice = 0;
    long long tradeQty = 0;
    int status = 0;
    std::string label;
    double yield = 0;              // bond engines: as the simulator reports it, null for the engine's rows
    std::string quoteParty;        // exchange bonds: the counterparty quote's party
    std::string info;              // "orderInfo" column
    QueuePosition queue;
    long long seqNum = 0;
    long long tradeSeqNum = 0;
    // Algorithm-order columns: 8 on the legs of a two-sided quote, else the order's algorithm type.
    int algoOrderType = 0;
    long long motherOrderId = 0;
    int timeInForce = 0;
    long long expireTime = 0;  // ms
};

class TradeDetailRows {
public:
    // The optional column groups of the table, which follow the base columns in this order.
    void setLayout(bool yield, bool quoteParty, bool orderInfo, bool queuePosition, bool seqNum, bool tradeSeqNum,
                   bool algo);
    // A record at the end, to be filled in whole by the caller.
    TradeDetailRecord& add();
    bool empty() const { return used == 0; }
    // Appends the gathered records to `table` by the names of `layout` and forgets them.
    void flushInto(const TableSP& table, const ResultLayout& layout);
    // One record as one-row columns in the table's order.
    std::vector<ConstantSP> rowColumns(const TradeDetailRecord& record) const;

private:
    // The columns of the `count` records rows(0) ... rows(count - 1), in the table's order.
    template <class At>
    std::vector<ConstantSP> columnsOf(At rows, size_t count) const;
    TradeDetailRecord& record(size_t i) const { return blocks[i / BLOCK][i % BLOCK]; }
    bool yield = false, quoteParty = false;
    bool orderInfo = false, queuePosition = false, seqNum = false, tradeSeqNum = false, algo = false;
    // Records in blocks made once: growth neither moves a record nor allocates per row.
    static constexpr size_t BLOCK = 1024;
    std::vector<std::unique_ptr<TradeDetailRecord[]>> blocks;
    size_t used = 0;
};

}  // namespace qrn::BacktestPlugin
