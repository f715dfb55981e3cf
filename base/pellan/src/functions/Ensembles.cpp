// Random forests of CART trees grown on bootstrap samples: classification
// trees split on the Gini impurity over sqrt(features) random candidates,
// regression trees on the squared error over all features. A forest is a
// dictionary holding every tree's nodes as flat columns; predict walks them.
#include <algorithm>
#include <cmath>
#include <numeric>
#include <random>

#include "NumericSupport.h"
#include "Scalar.h"

namespace qrn::builtin {

namespace {

struct Nodes {
    std::vector<double> feature, threshold, left, right, value;  // feature -1 marks a leaf
};

struct Grower {
    const Dense& x;
    const std::vector<double>& y;
    bool classify;
    int nClasses;
    int maxDepth;
    int minLeaf;
    int maxFeatures;
    std::mt19937_64& rng;
    Nodes& out;

    double leafValue(const std::vector<INDEX>& idx) const {
        if (!classify) {
            double s = 0;
            for (INDEX i : idx) s += y[i];
            return s / idx.size();
        }
        std::vector<int> counts(nClasses, 0);
        for (INDEX i : idx) ++counts[static_cast<int>(y[i])];
        return static_cast<double>(std::max_element(counts.begin(), counts.end()) - counts.begin());
    }

    // Impurity times size of a node from running sums.
    double cost(const std::vector<double>& stats, double n) const {
        if (n == 0) return 0;
        if (classify) {
            double g = 0;
            for (double c : stats) g += c * c;
            return n - g / n;
        }
        return stats[1] - stats[0] * stats[0] / n;
    }

    void add(std::vector<double>& stats, INDEX i, double sign) const {
        if (classify)
            stats[static_cast<int>(y[i])] += sign;
        else
            stats[0] += sign * y[i], stats[1] += sign * y[i] * y[i];
    }

    int grow(std::vector<INDEX>& idx, int depth) {
        int node = static_cast<int>(out.feature.size());
        out.feature.push_back(-1), out.threshold.push_back(0), out.left.push_back(-1), out.right.push_back(-1);
        out.value.push_back(leafValue(idx));
        INDEX n = static_cast<INDEX>(idx.size());
        if ((maxDepth > 0 && depth >= maxDepth) || n < 2 * minLeaf) return node;
        size_t width = classify ? nClasses : 2;
        std::vector<double> total(width, 0);
        for (INDEX i : idx) add(total, i, 1);
        double parent = cost(total, n);
        if (parent <= 1e-12 * n) return node;
        std::vector<int> features(x.cols);
        std::iota(features.begin(), features.end(), 0);
        std::shuffle(features.begin(), features.end(), rng);
        double bestCost = parent - 1e-12 * std::max(1.0, std::abs(parent)), bestThr = 0;
        int bestF = -1;
        for (int k = 0; k < maxFeatures; ++k) {
            int f = features[k];
            std::sort(idx.begin(), idx.end(), [&](INDEX a, INDEX b) { return x(a, f) < x(b, f); });
            std::vector<double> leftStats(width, 0), rightStats = total;
            for (INDEX j = 0; j + 1 < n; ++j) {
                add(leftStats, idx[j], 1), add(rightStats, idx[j], -1);
                double v = x(idx[j], f), next = x(idx[j + 1], f);
                if (v == next || j + 1 < minLeaf || n - j - 1 < minLeaf) continue;
                double c = cost(leftStats, j + 1) + cost(rightStats, n - j - 1);
                if (c < bestCost) bestCost = c, bestF = f, bestThr = (v + next) / 2;
            }
        }
        if (bestF < 0) return node;
        std::vector<INDEX> l, r;
        for (INDEX i : idx) (x(i, bestF) <= bestThr ? l : r).push_back(i);
        out.feature[node] = bestF, out.threshold[node] = bestThr;
        int li = grow(l, depth + 1);
        out.left[node] = li;
        int ri = grow(r, depth + 1);
        out.right[node] = ri;
        return node;
    }
};

ConstantSP forest(Args& a, const char* fn, bool classify) {
    Dense x = readMatrix(a[0], fn, "X");
    std::vector<double> y = readVector(a[1], fn, "Y");
    if (static_cast<INDEX>(y.size()) != x.rows) reject(fn, "X and Y must have the same number of rows");
    if (x.rows < 2) reject(fn, "X must hold at least 2 rows");
    long long trees = optInteger(a, 2, 100, fn, "numTrees");
    long long maxDepth = optInteger(a, 3, 0, fn, "maxDepth");
    long long minLeaf = optInteger(a, 4, 1, fn, "minSamplesLeaf");
    long long maxFeatures = optInteger(a, 5, classify ? std::max<long long>(1, std::lround(std::floor(std::sqrt(x.cols)))) : x.cols,
                                       fn, "maxFeatures");
    long long seed = optInteger(a, 6, 0, fn, "seed");
    if (trees < 1) reject(fn, "numTrees must be a positive integer");
    if (maxDepth < 0) reject(fn, "maxDepth must not be negative");
    if (minLeaf < 1) reject(fn, "minSamplesLeaf must be a positive integer");
    if (maxFeatures < 1 || maxFeatures > x.cols) reject(fn, "maxFeatures must be between 1 and the number of columns of X");
    int nClasses = 0;
    if (classify) {
        for (double v : y) {
            if (v < 0 || v != std::floor(v)) reject(fn, "Y must hold class labels 0, 1, 2, ...");
            nClasses = std::max(nClasses, static_cast<int>(v) + 1);
        }
    }
    std::mt19937_64 rng(static_cast<uint64_t>(seed));
    Nodes nodes;
    std::vector<double> roots;
    std::uniform_int_distribution<INDEX> pick(0, x.rows - 1);
    for (long long t = 0; t < trees; ++t) {
        std::vector<INDEX> idx(x.rows);
        for (INDEX& i : idx) i = pick(rng);
        roots.push_back(static_cast<double>(nodes.feature.size()));
        Grower g{x, y, classify, nClasses, static_cast<int>(maxDepth), static_cast<int>(minLeaf),
                 static_cast<int>(maxFeatures), rng, nodes};
        g.grow(idx, 0);  // child indexes count from the start of the flat columns
    }
    Results r;
    r.set("modelName", new String(std::string(classify ? "randomForestClassifier" : "randomForestRegressor")))
        .set("numClasses", static_cast<double>(nClasses))
        .set("numFeatures", static_cast<double>(x.cols))
        .set("roots", vectorValue(roots))
        .set("feature", vectorValue(nodes.feature))
        .set("threshold", vectorValue(nodes.threshold))
        .set("left", vectorValue(nodes.left))
        .set("right", vectorValue(nodes.right))
        .set("value", vectorValue(nodes.value));
    return r.value();
}

// randomForestClassifier(X, Y, [numTrees=100], [maxDepth=0: unlimited],
// [minSamplesLeaf=1], [maxFeatures=floor(sqrt(columns))], [seed=0]); Y holds
// class labels 0, 1, 2, ...; predict answers the majority vote.
ConstantSP randomForestClassifierFn(Heap*, Args& a) { return forest(a, "randomForestClassifier", true); }
// randomForestRegressor(X, Y, [numTrees=100], [maxDepth], [minSamplesLeaf=1],
// [maxFeatures=columns], [seed=0]); predict answers the trees' mean.
ConstantSP randomForestRegressorFn(Heap*, Args& a) { return forest(a, "randomForestRegressor", false); }

std::vector<double> member(const ConstantSP& model, const char* key, const char* fn) {
    ConstantSP v = model->getMember(std::string(key));
    if (v.isNull() || v->isNull()) reject(fn, std::string("the model lacks \"") + key + "\"");
    return readVector(v, fn, key);
}

}  // namespace

bool predictsForest(const std::string& name) {
    return name == "randomForestClassifier" || name == "randomForestRegressor";
}

ConstantSP predictForest(const ConstantSP& model, const std::string& name, const ConstantSP& xs, const char* fn) {
    std::vector<double> roots = member(model, "roots", fn), feature = member(model, "feature", fn),
                        threshold = member(model, "threshold", fn), left = member(model, "left", fn),
                        right = member(model, "right", fn), value = member(model, "value", fn);
    int nClasses = static_cast<int>(member(model, "numClasses", fn)[0]);
    INDEX nFeatures = static_cast<INDEX>(member(model, "numFeatures", fn)[0]);
    Dense x = readMatrix(xs, fn, "X");
    if (x.cols != nFeatures) reject(fn, "X must have as many columns as the model's training data");
    bool classify = name == "randomForestClassifier";
    std::vector<double> out(x.rows);
    std::vector<int> votes(std::max(nClasses, 1));
    for (INDEX i = 0; i < x.rows; ++i) {
        double sum = 0;
        std::fill(votes.begin(), votes.end(), 0);
        for (double root : roots) {
            size_t n = static_cast<size_t>(root);
            while (feature[n] >= 0) n = static_cast<size_t>(x(i, static_cast<INDEX>(feature[n])) <= threshold[n] ? left[n] : right[n]);
            if (classify)
                ++votes[static_cast<int>(value[n])];
            else
                sum += value[n];
        }
        out[i] = classify ? static_cast<double>(std::max_element(votes.begin(), votes.end()) - votes.begin())
                          : sum / roots.size();
    }
    return vectorValue(out);
}

const Family ensembles{{
    {"randomForestClassifier", &randomForestClassifierFn, 2, 7, Kind::Table,
     "randomForestClassifier(X, Y, [numTrees], [maxDepth], [minSamplesLeaf], [maxFeatures], [seed])"},
    {"randomForestRegressor", &randomForestRegressorFn, 2, 7, Kind::Table,
     "randomForestRegressor(X, Y, [numTrees], [maxDepth], [minSamplesLeaf], [maxFeatures], [seed])"},
}};

}  // namespace qrn::builtin
