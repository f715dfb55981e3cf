// The operations of an engine that keeps several accounts (a multi-asset engine): the service
// hands them the account argument its callers give; an empty account means the engine's default.
#pragma once

#include <string>
#include <vector>

#include "SmartPointer.h"

namespace qrn::BacktestPlugin {

class AccountOperations {
public:
    virtual ~AccountOperations() = default;
    // A dictionary of quotation tables (one table of all accounts, or one per account).
    virtual void appendMultiQuotationMsg(Heap* heap, const ConstantSP& messages) = 0;
    virtual void cancelAccountOrder(Heap* heap, const std::string& symbol, const std::vector<long long>& orders,
                                    const std::string& label, const std::string& account) = 0;
    virtual ConstantSP getAccountOpenOrders(Heap* heap, const std::string& symbol,
                                            const std::vector<long long>& orders, const std::string& label,
                                            bool outputQueuePosition, const std::string& account) = 0;
    virtual ConstantSP getAccountPosition(Heap* heap, const std::string& symbol, const std::string& account) = 0;
    virtual ConstantSP getAccountDailyPosition(Heap* heap, const std::string& symbol,
                                               const std::string& account) = 0;
    virtual ConstantSP getAccountEnableCash(const std::string& account) = 0;
    virtual ConstantSP getAccountTodayPnl(const std::string& symbol, const std::string& account) = 0;
    virtual ConstantSP getAccountTradeDetails(Heap* heap, const std::string& account) = 0;
    virtual ConstantSP getAccountDailyTotalPortfolios(Heap* heap, const std::string& account) = 0;
    virtual ConstantSP getAccountTotalPortfolios(Heap* heap, const std::string& account) = 0;
    virtual ConstantSP getAccountReturnSummary(Heap* heap, const std::string& account) = 0;
    virtual ConstantSP getAccountLastestPrices(const std::string& symbol, const std::string& account) = 0;
    // An empty table with the columns of an account's indicator output of one market-data kind.
    virtual ConstantSP genAccountIndicatorColumns(const std::string& kind, const std::string& account) = 0;
};

}  // namespace qrn::BacktestPlugin
