/*
 * Explicitly instantiates the stock tick handler template for the XSHG order book. Its constructor
 * passes 0 where the XSHE handler passes a previous close.
 */
#include "Stock/XSHGStockTickHandler.h"

#include "StockTickHandlerImpl.h"

namespace qrn {
namespace MatchingEnginePlugin {

template class StockTickHandler<XSHGStockOrderBook>;

XSHGStockTickHandler::XSHGStockTickHandler(const std::string& symbol, const std::string& exchange, Config* config,
                                           const OutputTableList& tables, ExtraType::MESExtraConfig& extraConfig)
    : StockTickHandler<XSHGStockOrderBook>(symbol, exchange, config, tables, extraConfig, 0) {}

}  // namespace MatchingEnginePlugin
}  // namespace qrn
