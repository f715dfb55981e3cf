// Running state of groups whose members move between them (an order moving
// between price levels, a stock between buckets).
#include <string>
#include <vector>

#include "FunctionSupport.h"
#include "Util.h"

namespace qrn::builtin {

namespace {

INDEX groupCountArg(Call& c, size_t i) {
    long long k = requireInteger(c[i], c.name, "groupCount");
    if (k <= 0 || k > 65536) c.fail("groupCount must be an integer between 1 and 65536");
    return static_cast<INDEX>(k);
}

// A group number in [0, groupCount), or -1 for null.
std::vector<INDEX> membershipOf(Call& c, const ConstantSP& m, INDEX n, INDEX groups, const char* what) {
    if (m.isNull() || !m->isVector() || m->getCategory() != INTEGRAL || m->size() != n)
        c.fail(std::string(what) + " must be an integer vector of the input's length");
    std::vector<INDEX> g(n);
    for (INDEX i = 0; i < n; ++i) {
        if (m->isNull(i)) {
            g[i] = -1;
            continue;
        }
        long long v = m->getLong(i);
        if (v < 0 || v >= groups) c.fail(std::string(what) + " must hold group numbers from 0 to groupCount - 1");
        g[i] = static_cast<INDEX>(v);
    }
    return g;
}

// A tuple of one column per group.
ConstantSP tupleOf(const std::vector<VectorSP>& cols) {
    VectorSP t = Util::createVector(DT_ANY, 0);
    for (const VectorSP& c : cols) t->append(c);
    return t;
}

// dynamicGroupCumcount(membership, prevMembership, groupCount): each row joins
// the group `membership` and leaves `prevMembership` (null: it is new; a null
// membership: it only leaves). Answers one LONG column per group: its member
// count after each row.
ConstantSP dynamicGroupCumcountFn(Call& c) {
    if (c[0].isNull() || !c[0]->isVector()) c.fail("membership must be a vector");
    INDEX n = c[0]->size();
    INDEX groups = groupCountArg(c, 2);
    std::vector<INDEX> now = membershipOf(c, c[0], n, groups, "membership");
    std::vector<INDEX> before = membershipOf(c, c[1], n, groups, "prevMembership");
    std::vector<VectorSP> cols;
    std::vector<long long*> out;
    for (INDEX g = 0; g < groups; ++g) {
        cols.push_back(Util::createVector(DT_LONG, n));
        out.push_back(static_cast<long long*>(cols.back()->getDataArray()));
    }
    std::vector<long long> count(groups, 0);
    for (INDEX i = 0; i < n; ++i) {
        if (before[i] >= 0) --count[before[i]];
        if (now[i] >= 0) ++count[now[i]];
        for (INDEX g = 0; g < groups; ++g) out[g][i] = count[g];
    }
    return tupleOf(cols);
}

// dynamicGroupCumsum(cumValue, prevCumValue, membership, prevMembership,
// groupCount): a member's running value moves with it: the row takes
// prevCumValue from the group it leaves and adds cumValue to the group it
// joins. Answers one DOUBLE column per group: its sum after each row.
ConstantSP dynamicGroupCumsumFn(Call& c) {
    if (c[0].isNull() || !c[0]->isVector()) c.fail("cumValue must be a vector");
    INDEX n = c[0]->size();
    requireNumeric(c[0], c.name, "cumValue");
    requireNumeric(c[1], c.name, "prevCumValue");
    if (!c[1]->isVector() || c[1]->size() != n) c.fail("prevCumValue must be a vector of the length of cumValue");
    INDEX groups = groupCountArg(c, 4);
    std::vector<INDEX> now = membershipOf(c, c[2], n, groups, "membership");
    std::vector<INDEX> before = membershipOf(c, c[3], n, groups, "prevMembership");
    Doubles value(c[0], c.name), prevValue(c[1], c.name);
    std::vector<VectorSP> cols;
    std::vector<double*> out;
    for (INDEX g = 0; g < groups; ++g) {
        double* p;
        cols.push_back(newDoubles(n, p));
        out.push_back(p);
    }
    std::vector<double> sum(groups, 0);
    for (INDEX i = 0; i < n; ++i) {
        if (before[i] >= 0 && !isNullDouble(prevValue[i])) sum[before[i]] -= prevValue[i];
        if (now[i] >= 0 && !isNullDouble(value[i])) sum[now[i]] += value[i];
        for (INDEX g = 0; g < groups; ++g) out[g][i] = sum[g];
    }
    return tupleOf(cols);
}

const Family dynamicGroups{{
    fn<"dynamicGroupCumcount", &dynamicGroupCumcountFn>(3, 3, Kind::Series,
                                                         "dynamicGroupCumcount(membership, prevMembership, groupCount)"),
    fn<"dynamicGroupCumsum", &dynamicGroupCumsumFn>(
        5, 5, Kind::Series, "dynamicGroupCumsum(cumValue, prevCumValue, membership, prevMembership, groupCount)"),
}};

}  // namespace

}  // namespace qrn::builtin
