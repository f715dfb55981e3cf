// Running totals of the securities-credit account's per-symbol parts.
#include "Margin/CreditTotals.h"

#include <algorithm>
#include <cmath>

namespace qrn::BacktestPlugin {

namespace {
// Incremental updates round a little each time: past this many, every part is summed afresh.
constexpr int MAX_UPDATES = 4096;
}  // namespace

void CreditTotals::mark(const std::string& symbol, Part& part) {
    if (part.dirty || resync) return;
    part.dirty = true;
    dirty.emplace_back(&symbol, &part);
}

void CreditTotals::touch(const std::string& symbol) {
    auto it = parts.try_emplace(symbol).first;
    mark(it->first, it->second);
}

void CreditTotals::touchKnown(const std::string& symbol) {
    auto it = parts.find(symbol);
    if (it != parts.end()) mark(it->first, it->second);
}

void CreditTotals::forget(const std::string& symbol) {
    auto it = parts.find(symbol);
    if (it == parts.end()) return;
    const Part* part = &it->second;
    dirty.erase(std::remove_if(dirty.begin(), dirty.end(), [part](const auto& d) { return d.second == part; }),
                dirty.end());
    for (int f = 0; f < CREDIT_FIGURES; ++f) {
        total[f] -= part->figures[f];
        magnitude[f] -= std::fabs(part->figures[f]);
    }
    parts.erase(it);
}

void CreditTotals::recomputeAll(const Compute& compute) {
    total = CreditFigures{};
    magnitude = CreditFigures{};
    for (auto& [symbol, part] : parts) {
        part.figures = compute(symbol);
        part.dirty = false;
        for (int f = 0; f < CREDIT_FIGURES; ++f) {
            total[f] += part.figures[f];
            magnitude[f] += std::fabs(part.figures[f]);
        }
    }
    dirty.clear();
    updates = 0;
    resync = false;
}

void CreditTotals::refresh(const Compute& compute) {
    if (!resync && dirty.empty()) return;
    try {
        if (resync || updates + static_cast<int>(dirty.size()) > MAX_UPDATES) {
            // Marks taken while a resync was pending were not listed: every part is recomputed.
            resync = true;
            recomputeAll(compute);
            return;
        }
        for (auto& [symbol, part] : dirty) {
            CreditFigures now = compute(*symbol);
            for (int f = 0; f < CREDIT_FIGURES; ++f) {
                total[f] += now[f] - part->figures[f];
                magnitude[f] += std::fabs(now[f]) - std::fabs(part->figures[f]);
            }
            part->figures = now;
            part->dirty = false;
            ++updates;
        }
        dirty.clear();
    } catch (...) {
        // Some parts may be stale: the next read starts over.
        for (auto& entry : dirty) entry.second->dirty = false;
        dirty.clear();
        resync = true;
        throw;
    }
}

}  // namespace qrn::BacktestPlugin
