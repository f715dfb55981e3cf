/*
 * Explicitly instantiates the stock tick handler template for the XSHE order book and defines a
 * constructor that forwards everything to it, including the previous close price.
 */
#include "Stock/XSHEStockTickHandler.h"

#include "StockTickHandlerImpl.h"

namespace qrn {
namespace MatchingEnginePlugin {

template class StockTickHandler<XSHEStockOrderBook>;

XSHEStockTickHandler::XSHEStockTickHandler(const std::string& symbol, const std::string& exchange, Config* config,
                                           const OutputTableList& tables, long long prevClose,
                                           ExtraType::MESExtraConfig& extraConfig)
    : StockTickHandler<XSHEStockOrderBook>(symbol, exchange, config, tables, extraConfig, prevClose) {}

}  // namespace MatchingEnginePlugin
}  // namespace qrn
