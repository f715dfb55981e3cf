// The tick-by-tick stock engines: one tick handler per symbol, fed with the rows of inserted
// market data and user orders. The engines match nothing themselves; results, snapshots and
// open orders come from the handlers. XSHE and XSHG share the class template; the two
// instantiations live in XSHEStockTickEngine.cpp and XSHGStockTickEngine.cpp.
#pragma once

#include <cstdint>

#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "SymbolHandlerEngine.h"
#include "Stock/StockTickHandler.h"

namespace qrn {
namespace MatchingEnginePlugin {

// Tick records column by column, one value per record: symbols by their text, or codes of a
// symbol column (then the column names them).
struct TickQuoteArrays {
    const std::string_view* symbols = nullptr;
    const int* codes = nullptr;
    const long long* times = nullptr;  // ms
    const int* sourceTypes = nullptr;
    const int* orderTypes = nullptr;
    const double* prices = nullptr;
    const long long* qtys = nullptr;
    const long long* buyNos = nullptr;
    const long long* sellNos = nullptr;
    const int* directions = nullptr;
    const long long* seqNums = nullptr;
};

template <class Handler>
class StockTickEngine : public SymbolHandlerEngine<Handler> {
public:
    static constexpr bool IS_XSHE = std::is_same_v<Handler, XSHEStockTickHandler>;

    ~StockTickEngine() override;

    void handleQuote(const ConstantSP& msg) override;
    // Records given as arrays (symbols by text), applied as handleQuote applies a table's rows.
    // With codes the symbols are also numbered by the one caller that feeds the engine this way
    // (below codeCount, one text per code for good; -1: found by its text): a code's handler is
    // found by its text once and kept until a handler goes.
    void insertRecords(const TickQuoteArrays& records, int count, int codeCount = 0);
    // The limits of a market-data snapshot row, in force for the symbol until the next row. A
    // null or NaN limit (or 0) is none on its side, and the pair is taken as it comes, each
    // bounding its own side, as a snapshot's or a bar's limits do: an inverted pair is the
    // data's, not a caller's mistake. A price out of range is refused as any market price is,
    // with its row.
    void setQuotationLimits(std::string_view symbol, double upLimitPrice, double downLimitPrice, long long row);
    ConstantSP getSnapshotTable(const std::vector<std::string>& symbols, bool all) override;
    using MatchEngine::getSnapshotTable;
    using SymbolHandlerEngine<Handler>::handlerOf;

    // The symbol's handler for a record's symbol text, through a table of the handlers met so
    // far keyed by the symbol's leading characters: symbols interleave from record to record,
    // and most lookups end at their first slot without hashing the whole text.
    Handler& handlerOfText(const char* text, size_t size);
    // The same lookup that creates no handler: nullptr for a symbol without one.
    Handler* knownHandlerOfText(const char* text, size_t size);

    // Where the symbol's rebuilt book keeps its last trade price (thousandths), nullptr when the
    // symbol has no handler; valid while handlerGeneration() stays the same.
    const long long* lastPriceSlotOf(std::string_view symbol);
    // Changes whenever a handler goes.
    unsigned long long handlerGeneration() const { return handlerGeneration_; }
    // The interval snapshots are not written (the caller takes books by getSnapshotTable).
    void dropIntervalSnapshots() { extraConfig.intervalSnapshotsDropped = true; }

protected:
    StockTickEngine(const std::string& name, const std::string& userName, const TableSP& dummyTable,
                    const EngineArgument& argument, const ExtraType::MESExtraConfig& extraConfig);

    bool takesAnyIntegralOrderColumn() const override { return true; }
    void forgetHandlerCache() override {
        forgetHandlers();
        ++handlerGeneration_;
    }

    using SymbolHandlerEngine<Handler>::handlers;
    using SymbolHandlerEngine<Handler>::argument_;
    using SymbolHandlerEngine<Handler>::extraConfig;
    using SymbolHandlerEngine<Handler>::mutex;
    using SymbolHandlerEngine<Handler>::stringBuffer_;
    using SymbolHandlerEngine<Handler>::longBuffers_;
    using SymbolHandlerEngine<Handler>::intBuffers_;
    using SymbolHandlerEngine<Handler>::doubleBuffer_;
    using SymbolHandlerEngine<Handler>::READ_BUFFER_SIZE;

private:
    // Rows [0, count) of the arrays; `start` numbers them in refusals, `codeNames` is the symbol
    // column of coded rows (nullptr: their texts name them), `byCode` their handlers found so far.
    void insertQuoteBlock(const TickQuoteArrays& block, int start, int count, const Constant* codeNames,
                          std::vector<Handler*>& byCode);
    // A LONG market-data column of a 32-bit field is read here before it is narrowed.
    std::vector<long long> wideInts_;
    struct SymbolSlot {
        uint64_t head = 0;
        size_t size = 0;
        Handler* handler = nullptr;  // nullptr: a free slot
    };
    void rememberHandler(uint64_t head, size_t size, Handler* handler);
    // The handler a slot remembers for the text, nullptr when none does.
    Handler* slottedHandler(uint64_t head, const char* text, size_t size) const;
    // Emptied whenever a handler goes, so that no slot outlives its handler.
    void forgetHandlers() {
        codedHandlers_.clear();
        symbolSlots_.clear();
        symbolSlotsUsed_ = 0;
        symbolSlotShift_ = 64;
    }
    // The top bits of the product: every character of the key reaches them.
    size_t symbolSlotOf(uint64_t head, size_t size) const {
        return static_cast<size_t>(((head + size) * 0x9E3779B97F4A7C15ull) >> symbolSlotShift_);
    }
    std::vector<SymbolSlot> symbolSlots_;  // open addressing, a power of two in size
    size_t symbolSlotsUsed_ = 0;
    int symbolSlotShift_ = 64;  // 64 - log2 of the table size
    unsigned long long handlerGeneration_ = 0;
    std::vector<Handler*> codedHandlers_;  // insertRecords' handlers by code
};

class XSHEStockTickEngine : public StockTickEngine<XSHEStockTickHandler> {
public:
    XSHEStockTickEngine(const std::string& name, const std::string& userName, const TableSP& dummyTable,
                        const EngineArgument& argument, const ExtraType::MESExtraConfig& extraConfig);
    // In thousandths: 0 for a symbol not beginning with "3"; else the previous close that must
    // have been set, or "Can't find the previous close price for <symbol>".
    long long getPreClose(const std::string& symbol);

protected:
    std::shared_ptr<XSHEStockTickHandler> makeHandler(const std::string& symbol) override;
};

class XSHGStockTickEngine : public StockTickEngine<XSHGStockTickHandler> {
public:
    XSHGStockTickEngine(const std::string& name, const std::string& userName, const TableSP& dummyTable,
                        const EngineArgument& argument, const ExtraType::MESExtraConfig& extraConfig);
};

extern template class StockTickEngine<XSHEStockTickHandler>;
extern template class StockTickEngine<XSHGStockTickHandler>;

}  // namespace MatchingEnginePlugin
}  // namespace qrn
