/*
 * Turns a script's onTimer argument into timer callbacks and lays them out per trade day.
 * setOnTimeCallback validates the argument once. For daily bars it stores a set of dates and one
 * callback in OnTimeData; otherwise it returns a map from second of day to callback. updateOnTime
 * is then called per trade day with that map. It appends the entries to that day's schedule, and
 * also to the calendar days before it for night-session times. It then marks inactive the entries
 * already past at the given timestamp.
 */
#include "OnTimeData.h"

#include "Dictionary.h"
#include "Exceptions.h"
#include "FunctionDef.h"
#include "PluginBasics.h"

namespace qrn::BacktestPlugin {

namespace {
constexpr int NIGHT_TRADING_FROM = 75300000;  // 20:55:00
constexpr int NIGHT_SEED_DAYS = 20;

[[noreturn]] void refuse(const std::string& message) {
    throw IllegalArgumentException("setOnTimeCallback", "[PLUGIN::BACKTEST] " + message);
}

bool isFunction(const ConstantSP& v) {
    return !v.isNull() && !v->isNull() && v->isScalar() && v->getType() == DT_FUNCTIONDEF;
}
}  // namespace

std::unordered_map<int, FunctionDefSP> setOnTimeCallback(const ConstantSP& onTimer, bool dailyBars,
                                                         OnTimeData& data) {
    std::unordered_map<int, FunctionDefSP> callbacks;
    // A null or null-valued onTimer means no timers: the map comes back empty and data is left as
    // it was.
    if (onTimer.isNull() || onTimer->isNull()) return callbacks;
    if (dailyBars) {
        if (!onTimer->isDictionary() || onTimer->getKeyType() != DT_STRING)
            refuse("Callback onTimer should be a string key type dict in day frequency.");
        ConstantSP dates = onTimer->getMember("dateList");
        if (dates.isNull() || !dates->isVector() || dates->getType() != DT_DATE)
            refuse("The dateList should be a date type vector.");
        ConstantSP fn = onTimer->getMember("onTimeCallback");
        if (!isFunction(fn)) refuse("The onTimeCallback should be a function.");
        // Dates go into a set, so a date listed twice is kept once.
        for (int i = 0; i < dates->size(); ++i) data.dates.insert(dates->getInt(i));
        data.dateCallback = fn.getAs<FunctionDef>();
        data.isDayFrequency = true;
        // Daily mode leaves the map empty, so updateOnTime returns at once for it.
        return callbacks;
    }
    if (!onTimer->isDictionary() || onTimer->getKeyType() != DT_SECOND)
        refuse("Callback onTimer should be a second key type dict.");
    ConstantSP keys = onTimer->keys();
    ConstantSP values = onTimer->values();
    for (int i = 0; i < keys->size(); ++i) {
        ConstantSP fn = values->get(i);
        if (!isFunction(fn)) refuse("Callback onTimer value should be function.");
        callbacks[keys->getInt(i)] = fn.getAs<FunctionDef>();
    }
    return callbacks;
}

void updateOnTime(int day, int previousDay, OnTimeData& data,
                  const std::unordered_map<int, FunctionDefSP>& callbacks, long long timestamp) {
    if (callbacks.empty()) return;
    // A night session trades on calendar days before its trade day: the first day seeds the days before
    // it, a later one every day since the previous trade day, so that a trade day missing from the data
    // doesn't take the next night session's timers with it.
    int seedFrom = data.schedule.empty() ? day - NIGHT_SEED_DAYS : previousDay + 1;
    for (auto& [second, fn] : callbacks) {
        // Example: key 75600 becomes 75,600,000 ms, which is not below NIGHT_TRADING_FROM, so it
        // is also seeded onto earlier days; key 34200 (34,200,000 ms) is not.
        int ms = second * 1000;
        if (ms < NIGHT_TRADING_FROM) continue;
        // Example: day 100 after previous trade day 97 gives seedFrom 98, so days 99 and 98 get
        // the entry; on the first call, with an empty schedule, days 99 down to 80 do.
        for (int d = day - 1; d >= seedFrom; --d) data.schedule[d].push_back(OnTimeInfo{true, ms, fn});
    }
    std::vector<OnTimeInfo>& today = data.schedule[day];
    for (auto& [second, fn] : callbacks) today.push_back(OnTimeInfo{true, second * 1000, fn});
    // Zero means no starting moment. Otherwise, entries on the timestamp's day that are earlier
    // than its time of day are marked inactive.
    if (timestamp == 0) return;
    auto it = data.schedule.find(static_cast<int>(timestamp / MS_PER_DAY));
    if (it == data.schedule.end()) return;
    int msOfDay = static_cast<int>(timestamp % MS_PER_DAY);
    for (OnTimeInfo& entry : it->second)
        if (entry.timeOfDay < msOfDay) entry.active = false;
}

}  // namespace qrn::BacktestPlugin
