// Stable sorts of runs of positions (the rows of each join key) on the worker
// pool. A stable sort by a strict weak order has one answer, so the runs come
// out the same with any worker count; with one worker or few rows each run is
// sorted in place as a plain loop would.
#pragma once

#include <algorithm>
#include <vector>

#include "Types.h"
#include "WorkerPool.h"

namespace qrn::builtin {

// Sorts rows[start[g] .. start[g + 1]) by less for every run g, stably;
// runs already in order are left as they are.
template <class Less>
void sortRuns(std::vector<INDEX>& rows, const std::vector<INDEX>& start, Less less) {
    size_t runs = start.empty() ? 0 : start.size() - 1;
    auto sortOne = [&](size_t g) {
        auto b = rows.begin() + start[g], e = rows.begin() + start[g + 1];
        if (!std::is_sorted(b, e, less)) std::stable_sort(b, e, less);
    };
    if (!parallel::worthSpreading(rows.size())) {
        for (size_t g = 0; g < runs; ++g) sortOne(g);
        return;
    }
    const size_t rowsPerTask = parallel::chunkRows();
    // small runs in batches of about rowsPerTask rows; long ones each sorted by chunks and merged
    std::vector<size_t> batchStart, big;
    for (size_t g = 0, inBatch = rowsPerTask; g < runs; ++g) {
        size_t len = static_cast<size_t>(start[g + 1] - start[g]);
        if (len >= 2 * rowsPerTask) {
            big.push_back(g);
            continue;
        }
        if (inBatch >= rowsPerTask) batchStart.push_back(g), inBatch = 0;
        inBatch += len;
    }
    batchStart.push_back(runs);
    parallel::forEach(batchStart.size() - 1, [&](size_t b) {
        for (size_t g = batchStart[b]; g < batchStart[b + 1]; ++g)
            if (static_cast<size_t>(start[g + 1] - start[g]) < 2 * rowsPerTask) sortOne(g);
    });
    std::vector<INDEX> buffer;
    for (size_t g : big) {
        INDEX* base = rows.data() + start[g];
        size_t len = static_cast<size_t>(start[g + 1] - start[g]);
        if (std::is_sorted(base, base + len, less)) continue;
        parallel::Chunks chunks(len, rowsPerTask);
        parallel::forEach(chunks.count, [&](size_t c) {
            std::stable_sort(base + chunks.begin(c), base + chunks.end(c), less);
        });
        // pairs of neighbouring sorted spans merged, the left one first on ties
        buffer.resize(len);
        INDEX* from = base;
        INDEX* to = buffer.data();
        for (size_t width = rowsPerTask; width < len; width *= 2) {
            size_t pairs = (len + 2 * width - 1) / (2 * width);
            parallel::forEach(pairs, [&](size_t p) {
                size_t b = p * 2 * width, m = std::min(len, b + width), e = std::min(len, b + 2 * width);
                std::merge(from + b, from + m, from + m, from + e, to + b, less);
            });
            std::swap(from, to);
        }
        if (from != base) std::copy(from, from + len, base);
    }
}

}  // namespace qrn::builtin
