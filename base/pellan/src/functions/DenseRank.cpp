// Dense ranks: 0-based ranks without gaps between equal values.
#include "Executors.h"
#include "FunctionSupport.h"
#include "VectorSupport.h"
#include "VectorUtil.h"

namespace qrn::builtin {

namespace {

// denseRank(x, [ascending=true]): null ranks null.
ConstantSP denseRankFn(Call& c) {
    const ConstantSP& x = requireSeries(c[0], c.name);
    bool asc = c.size() < 2 || c[1]->getBool();
    std::vector<INDEX> pos = sortedPositions(x, asc);
    auto* v = static_cast<Vector*>(x.get());
    VectorSP r = Util::createVector(DT_INT, x->size());
    int* out = static_cast<int*>(r->getDataArray());
    // Rank starts below zero so the first non-null value gets rank 0. It rises only when a value
    // differs from the last non-null one in sorted order, so ascending [5, 3, 5] gets ranks 1, 0,
    // 1.
    int rank = -1;
    INDEX prev = -1;
    for (INDEX i : pos) {
        // Null positions keep prev unchanged, so a null between equal values does not split their
        // rank.
        if (x->isNull(i)) {
            out[i] = INT_NULL;
            continue;
        }
        if (prev < 0 || v->compare(prev, i) != 0) ++rank;
        out[i] = rank;
        prev = i;
    }
    // The result can hold INT_NULL entries.
    r->setNullFlag(true);
    return r;
}

}  // namespace

const Family denseRanks{{
    fn<"denseRank", &denseRankFn>(1, 2, Kind::Series, "denseRank(X, [ascending=true])"),
}};

}  // namespace qrn::builtin
