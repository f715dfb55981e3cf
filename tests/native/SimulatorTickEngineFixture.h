// A tick engine made through the plugin, fed and read back through the plugin's entry points.
#pragma once

#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "SimulatorPlugin.h"
#include "SimulatorTestTables.h"

namespace qrn::MatchingEnginePlugin::tick_engine_test {

using namespace qrn::testing;
using namespace qrn::testing::sim;

inline std::string runtimeMessage(const std::function<void()>& call) {
    try {
        call();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "no exception";
}

// An engine made through the plugin, dropped at the end of the test.
struct TickEngineFixture {
    TickEngineFixture(const std::string& name, const std::string& exchange,
                      std::initializer_list<std::pair<const char*, double>> config)
        : orderDetails(emptyTable(orderDetailsNames(), orderDetailsTypes())) {
        std::vector<ConstantSP> args = tickEngineArgs(name, exchange, configDict(config), orderDetails);
        engine = createMatchEngine(nullptr, args);
    }
    ~TickEngineFixture() {
        if (!SimulatorManager::findEngine(engine).isNull()) {
            std::vector<ConstantSP> args{engine};
            dropMatchEngine(nullptr, args);
        }
    }
    ConstantSP market(const std::vector<Tick>& ticks) {
        std::vector<ConstantSP> args{engine, tickTable(ticks), intScalar(1)};
        return insertMsg(nullptr, args);
    }
    ConstantSP orders(const std::vector<UserOrder>& orders) {
        std::vector<ConstantSP> args{engine, userOrderTable(orders), intScalar(2)};
        return insertMsg(nullptr, args);
    }
    ConstantSP openOrders(const std::string& symbol = "") {
        std::vector<ConstantSP> args{engine};
        if (!symbol.empty()) args.push_back(stringScalar(symbol));
        return getOpenOrders(nullptr, args);
    }
    // (status, tradeQty, tradePrice) of every row written so far.
    std::vector<std::tuple<int, long long, double>> rows() const {
        std::vector<std::tuple<int, long long, double>> out;
        ConstantSP status = orderDetails->getColumn(9), qty = orderDetails->getColumn(8),
                   price = orderDetails->getColumn(7);
        for (int i = 0; i < orderDetails->rows(); ++i)
            out.emplace_back(status->getInt(i), qty->getLong(i), price->getDouble(i));
        return out;
    }

    TableSP orderDetails;
    ConstantSP engine;
};

// Limit sell orders resting at the exchange before the user acts.
inline std::vector<Tick> restingSells(const std::string& symbol) {
    return {{symbol, at(9, 59), 0, 2, 10.000, 350, 0, 1, 2, 1},
            {symbol, at(9, 59), 0, 2, 10.050, 800, 0, 2, 2, 2},
            {symbol, at(9, 59), 0, 2, 10.100, 500, 0, 3, 2, 3}};
}

}  // namespace qrn::MatchingEnginePlugin::tick_engine_test
