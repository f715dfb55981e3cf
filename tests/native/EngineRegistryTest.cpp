// The engine factory's registry: which builder serves a data type and exchange.
#include <gtest/gtest.h>

#include <stdexcept>

#include "EngineRegistry.h"

namespace qrn::MatchingEnginePlugin {
namespace engine_registry_test {

ObjectPtr<MatchEngine> noEngine(EngineBuildContext&) { return ObjectPtr<MatchEngine>(); }

TEST(EngineRegistry, ExchangeByNameComesBeforeAnyExchange) {
    EngineBuilder tickXSHG = EngineRegistry::find(0, "XSHG");
    EngineBuilder tickOther = EngineRegistry::find(0, "XSHE");
    ASSERT_NE(tickXSHG, nullptr);
    ASSERT_NE(tickOther, nullptr);
    EXPECT_NE(tickXSHG, tickOther);
    // Every exchange but XSHG takes the one registered for any exchange.
    EXPECT_EQ(EngineRegistry::find(0, "SZSE-like"), tickOther);
    EXPECT_EQ(EngineRegistry::find(0, ""), tickOther);
}

TEST(EngineRegistry, UnknownKindsHaveNoBuilderAndPairsAreTakenOnce) {
    for (int dataType : {-1, 2, 9, 12, 16, 99}) EXPECT_EQ(EngineRegistry::find(dataType, "XSHE"), nullptr) << dataType;
    EXPECT_THROW(EngineRegistry::add(DataType::StockTick, "XSHG", noEngine), std::logic_error);
}

}  // namespace engine_registry_test
}  // namespace qrn::MatchingEnginePlugin
