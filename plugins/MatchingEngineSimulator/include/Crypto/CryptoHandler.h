// Base of the crypto handlers (order-book snapshots and bars): prices and quantities are raw
// decimals at the engine's one scale, the ratios are whole percentages, and the result rows
// carry DECIMAL128 values. Crypto has no cancel windows and no trading hours.
#pragma once

#include <string>
#include <vector>

#include "DepthHandler.h"
#include "StockHandler.h"

namespace qrn {
namespace MatchingEnginePlugin {

// round(ratio x 100), halves away from zero.
long long ratioPercent(double ratio);
// available x percent / 100 truncated, without overflow for any non-negative available.
int128 percentOf(int128 available, long long percent);

class CryptoHandler : public DepthHandler<int128> {
public:
    CryptoHandler(const std::string& symbol, const std::string& exchange, Config* config,
                  const OutputTableList& tables, int scale, ExtraType::MESExtraConfig& extraConfig);
    ~CryptoHandler() override;

    void fillMatchResultTable(const Order& order, long long time, int128 price, int128 qty, OrderStatus status,
                              int128 extra, std::string_view reason, bool inBook) override;
    void outTradeDetail() override {
        if (!tradeDetails.empty()) writeTradeDetails();
    }
    int128 ratioQty(int128 available, bool useBookRatio) const override;
    void setPriceCell(const ConstantSP& column, int row, int128 value) const override;
    void setQtyCell(const ConstantSP& column, int row, int128 value) const override;
    int decimalScale() const override { return scale; }

    const int scale;
    const long long bookRatioPercent;
    const long long volumeRatioPercent;
    std::vector<CryptoTradeDetail> tradeDetails;
    // The snapshot handler also writes each row at once as a composite record (kind 1).
    bool compositeRecords = false;
    std::vector<ConstantSP> compositeColumns;

private:
    void writeTradeDetails();
    TradeDetailLayout layout_;
    QuorinString symbolText_;
};

}  // namespace MatchingEnginePlugin
}  // namespace qrn
