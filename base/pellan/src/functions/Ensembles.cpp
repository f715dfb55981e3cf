// Tree ensembles. Random forests of CART trees grown on bootstrap samples:
// classification trees split on the Gini impurity over sqrt(features) random
// candidates, regression trees on the squared error over all features.
// AdaBoost grows its trees on weighted resamples. An ensemble is a dictionary
// holding every tree's nodes as flat columns; predict walks them.
#include <algorithm>
#include <cmath>
#include <numeric>
#include <random>

#include "NumericSupport.h"
#include "Scalar.h"

namespace qrn::builtin {

namespace {

// Holds every tree of an ensemble as parallel flat columns indexed by node number; left and right
// store child node numbers, and value is a leaf's prediction (a class number or a mean), which is
// also filled for inner nodes.
struct Nodes {
    std::vector<double> feature, threshold, left, right, value;  // feature -1 marks a leaf
};

// Grows one CART tree by recursive splitting, appending its nodes to `out`, so several Growers can
// fill the same Nodes one tree after another; rng shuffles the candidate features.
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

    // Regression leaves predict the mean of their rows; classification leaves predict the most
    // frequent class, with ties going to the lowest class number.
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
        // Classes give n - sum(c^2)/n, which is n times the Gini impurity: counts {3, 1} give 4 -
        // 10/4 = 1.5 = 4 x 0.375. Values give sum(y^2) - (sum y)^2 / n, the squared error about
        // the mean.
        if (n == 0) return 0;
        if (classify) {
            double g = 0;
            for (double c : stats) g += c * c;
            return n - g / n;
        }
        return stats[1] - stats[0] * stats[0] / n;
    }

    // Adds (sign 1) or removes (sign -1) row i's contribution to the running sums: a count per
    // class, or the sum and the sum of squares of y.
    void add(std::vector<double>& stats, INDEX i, double sign) const {
        if (classify)
            stats[static_cast<int>(y[i])] += sign;
        else
            stats[0] += sign * y[i], stats[1] += sign * y[i] * y[i];
    }

    // Appends a leaf for the rows in idx, then turns it into a split when one lowers the cost,
    // recursing into both halves; returns the node's number. idx is reordered in place by the
    // sorts.
    int grow(std::vector<INDEX>& idx, int depth) {
        int node = static_cast<int>(out.feature.size());
        out.feature.push_back(-1), out.threshold.push_back(0), out.left.push_back(-1), out.right.push_back(-1);
        out.value.push_back(leafValue(idx));
        INDEX n = static_cast<INDEX>(idx.size());
        // A node with fewer than 2 * minLeaf rows cannot give two children of minLeaf rows each; a
        // maxDepth of 0 sets no depth limit.
        if ((maxDepth > 0 && depth >= maxDepth) || n < 2 * minLeaf) return node;
        size_t width = classify ? nClasses : 2;
        std::vector<double> total(width, 0);
        for (INDEX i : idx) add(total, i, 1);
        double parent = cost(total, n);
        // A pure or nearly pure node stays a leaf.
        if (parent <= 1e-12 * n) return node;
        // A random order of all features; the first maxFeatures of it are the split candidates.
        std::vector<int> features(x.cols);
        std::iota(features.begin(), features.end(), 0);
        std::shuffle(features.begin(), features.end(), rng);
        // A split must beat the parent's cost by a small relative margin, so splits that only
        // shuffle rounding noise are not taken.
        double bestCost = parent - 1e-12 * std::max(1.0, std::abs(parent)), bestThr = 0;
        int bestF = -1;
        for (int k = 0; k < maxFeatures; ++k) {
            int f = features[k];
            // Sorting by feature f lets one pass move rows from the right side to the left and
            // score every threshold from the running sums.
            std::sort(idx.begin(), idx.end(), [&](INDEX a, INDEX b) { return x(a, f) < x(b, f); });
            std::vector<double> leftStats(width, 0), rightStats = total;
            for (INDEX j = 0; j + 1 < n; ++j) {
                add(leftStats, idx[j], 1), add(rightStats, idx[j], -1);
                double v = x(idx[j], f), next = x(idx[j + 1], f);
                // Equal neighbouring values cannot be separated by a threshold, and a side with
                // fewer than minLeaf rows is not allowed.
                if (v == next || j + 1 < minLeaf || n - j - 1 < minLeaf) continue;
                double c = cost(leftStats, j + 1) + cost(rightStats, n - j - 1);
                // The threshold is the midpoint of the neighbours: values 2 and 5 give 3.5.
                if (c < bestCost) bestCost = c, bestF = f, bestThr = (v + next) / 2;
            }
        }
        // No candidate beat the margin, so the node stays a leaf.
        if (bestF < 0) return node;
        std::vector<INDEX> l, r;
        // Rows at or below the threshold go left, the same rule treeValue and predictForest
        // follow.
        for (INDEX i : idx) (x(i, bestF) <= bestThr ? l : r).push_back(i);
        out.feature[node] = bestF, out.threshold[node] = bestThr;
        // The child is grown before its number is written, since growing appends to the same
        // columns and may move them.
        int li = grow(l, depth + 1);
        out.left[node] = li;
        int ri = grow(r, depth + 1);
        out.right[node] = ri;
        return node;
    }
};

// Far past any useful ensemble, and a count the process can finish.
constexpr long long kEnsembleMaxTrees = 100000;

// Trains a random forest: validates the arguments, grows each tree on its own bootstrap sample
// into one shared Nodes, and returns a dictionary of the flat columns plus each tree's root.
ConstantSP forest(Args& a, const char* fn, bool classify) {
    Dense x = readMatrix(a[0], fn, "X");
    std::vector<double> y = readVector(a[1], fn, "Y");
    if (static_cast<INDEX>(y.size()) != x.rows) reject(fn, "X and Y must have the same number of rows");
    if (x.rows < 2) reject(fn, "X must hold at least 2 rows");
    long long trees = optInteger(a, 2, 100, fn, "numTrees");
    long long maxDepth = optInteger(a, 3, 0, fn, "maxDepth");
    long long minLeaf = optInteger(a, 4, 1, fn, "minSamplesLeaf");
    // Classification defaults to floor(sqrt(columns)) candidates, at least 1 (10 columns give 3);
    // regression defaults to every column.
    long long maxFeatures = optInteger(a, 5, classify ? std::max<long long>(1, std::lround(std::floor(std::sqrt(x.cols)))) : x.cols,
                                       fn, "maxFeatures");
    long long seed = optInteger(a, 6, 0, fn, "seed");
    if (trees < 1 || trees > kEnsembleMaxTrees) reject(fn, "numTrees must be a positive integer of at most 100000");
    if (maxDepth < 0) reject(fn, "maxDepth must not be negative");
    if (minLeaf < 1) reject(fn, "minSamplesLeaf must be a positive integer");
    if (maxFeatures < 1 || maxFeatures > x.cols) reject(fn, "maxFeatures must be between 1 and the number of columns of X");
    int nClasses = 0;
    if (classify) {
        for (double v : y) {
            // Labels must be whole non-negative numbers; the class count is the largest label plus
            // 1, so labels {0, 2} give 3 classes.
            if (v < 0 || v != std::floor(v)) reject(fn, "Y must hold class labels 0, 1, 2, ...");
            nClasses = std::max(nClasses, static_cast<int>(v) + 1);
        }
    }
    // A fixed seed reproduces the same samples, feature orders and so the same forest.
    std::mt19937_64 rng(static_cast<uint64_t>(seed));
    Nodes nodes;
    std::vector<double> roots;
    std::uniform_int_distribution<INDEX> pick(0, x.rows - 1);
    for (long long t = 0; t < trees; ++t) {
        std::vector<INDEX> idx(x.rows);
        // Draws x.rows row numbers with replacement, the bootstrap sample of this tree.
        for (INDEX& i : idx) i = pick(rng);
        // A tree's root is the number of nodes already stored before it is grown.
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

// Walks the tree at root for row i of x.
double treeValue(const Nodes& t, size_t root, const Dense& x, INDEX i) {
    // Descends from root until a node with feature -1, the leaf.
    size_t n = root;
    while (t.feature[n] >= 0) n = static_cast<size_t>(x(i, static_cast<INDEX>(t.feature[n])) <= t.threshold[n] ? t.left[n] : t.right[n]);
    return t.value[n];
}

// Boosting on weighted resamples: SAMME for classes (stumps by default),
// AdaBoost.R2 with the linear loss for values (depth-3 trees by default).
ConstantSP boost(Args& a, const char* fn, bool classify) {
    // Trains AdaBoost: each round resamples rows by the current weights, grows a tree, measures
    // its error on every training row, derives the tree's weight and reweights the rows; rounds
    // can end early.
    Dense x = readMatrix(a[0], fn, "X");
    std::vector<double> y = readVector(a[1], fn, "Y");
    if (static_cast<INDEX>(y.size()) != x.rows) reject(fn, "X and Y must have the same number of rows");
    if (x.rows < 2) reject(fn, "X must hold at least 2 rows");
    long long rounds = optInteger(a, 2, 50, fn, "numTrees");
    long long maxDepth = optInteger(a, 3, classify ? 1 : 3, fn, "maxDepth");
    double rate = optDouble(a, 4, 1.0, fn, "learningRate");
    long long seed = optInteger(a, 5, 0, fn, "seed");
    if (rounds < 1 || rounds > kEnsembleMaxTrees) reject(fn, "numTrees must be a positive integer of at most 100000");
    if (maxDepth < 1) reject(fn, "maxDepth must be a positive integer");
    if (!(rate > 0)) reject(fn, "learningRate must be positive");
    int nClasses = 0;
    if (classify)
        for (double v : y) {
            if (v < 0 || v != std::floor(v)) reject(fn, "Y must hold class labels 0, 1, 2, ...");
            nClasses = std::max(nClasses, static_cast<int>(v) + 1);
        }
    INDEX n = x.rows;
    // Row weights start uniform and are kept summing to 1.
    std::vector<double> w(n, 1.0 / n), roots, alphas;
    std::mt19937_64 rng(static_cast<uint64_t>(seed));
    Nodes nodes;
    for (long long r = 0; r < rounds; ++r) {
        // Resamples by the current weights, so rows given more weight appear more often in the
        // next tree's sample.
        std::discrete_distribution<INDEX> pick(w.begin(), w.end());
        std::vector<INDEX> idx(n);
        for (INDEX& i : idx) i = pick(rng);
        size_t root = nodes.feature.size();
        // Boosted trees use a minimum leaf of 1 row and consider every feature at each split.
        Grower g{x, y, classify, nClasses, static_cast<int>(maxDepth), 1, static_cast<int>(x.cols), rng, nodes};
        g.grow(idx, 0);
        std::vector<double> pred(n);
        // Predictions are taken on all training rows, not only on the sample.
        for (INDEX i = 0; i < n; ++i) pred[i] = treeValue(nodes, root, x, i);
        double alpha;
        if (classify) {
            double err = 0;
            for (INDEX i = 0; i < n; ++i) err += pred[i] != y[i] ? w[i] : 0;
            // err is the weighted share of misclassified rows; chance is 1 - 1/K, so 0.5 for two
            // classes. Truncating the columns to root removes the tree's nodes.
            if (err > 0 && err >= 1 - 1.0 / nClasses) {  // no better than chance: drop the tree and stop
                nodes.feature.resize(root), nodes.threshold.resize(root), nodes.left.resize(root);
                nodes.right.resize(root), nodes.value.resize(root);
                break;
            }
            roots.push_back(static_cast<double>(root));
            if (err <= 0) {
                alphas.push_back(1);
                break;
            }
            // SAMME tree weight: err 0.2 with two classes and rate 1 gives ln(4) + ln(1) = ln 4,
            // so misclassified rows then get 4 times their weight.
            alpha = rate * (std::log((1 - err) / err) + std::log(nClasses - 1.0));
            for (INDEX i = 0; i < n; ++i)
                if (pred[i] != y[i]) w[i] *= std::exp(alpha);
        } else {
            // The largest absolute error scales every row's error into [0, 1].
            double maxErr = 0;
            for (INDEX i = 0; i < n; ++i) maxErr = std::max(maxErr, std::abs(pred[i] - y[i]));
            roots.push_back(static_cast<double>(root));
            if (maxErr <= 0) {
                alphas.push_back(1);
                break;
            }
            double loss = 0;
            // Weighted mean of the scaled errors; the weights sum to 1, so loss is in [0, 1].
            for (INDEX i = 0; i < n; ++i) loss += w[i] * std::abs(pred[i] - y[i]) / maxErr;
            if (loss >= 0.5) {
                if (roots.size() > 1) {
                    roots.pop_back();
                    break;
                }
                alphas.push_back(1);
                break;
            }
            // loss 0.2 gives beta 0.25 and, with rate 1, a tree weight of ln 4; the floor keeps
            // the logarithm finite when beta is 0.
            double beta = loss / (1 - loss);
            alpha = rate * std::log(1 / std::max(beta, 1e-300));
            // Well-predicted rows are multiplied by a power of beta below 1 and lose weight; the
            // row with the largest error keeps its weight.
            for (INDEX i = 0; i < n; ++i) w[i] *= std::pow(beta, rate * (1 - std::abs(pred[i] - y[i]) / maxErr));
        }
        alphas.push_back(alpha);
        // Normalising back to a sum of 1 keeps the next round's distribution and loss on the same
        // scale.
        double sum = std::accumulate(w.begin(), w.end(), 0.0);
        for (double& v : w) v /= sum;
    }
    // Reached when the first classification tree was dropped as no better than chance.
    if (roots.empty()) reject(fn, "the first tree is no better than chance");
    Results res;
    res.set("modelName", new String(std::string(classify ? "adaBoostClassifier" : "adaBoostRegressor")))
        .set("numClasses", static_cast<double>(nClasses))
        .set("numFeatures", static_cast<double>(x.cols))
        .set("roots", vectorValue(roots))
        .set("treeWeights", vectorValue(alphas))
        .set("feature", vectorValue(nodes.feature))
        .set("threshold", vectorValue(nodes.threshold))
        .set("left", vectorValue(nodes.left))
        .set("right", vectorValue(nodes.right))
        .set("value", vectorValue(nodes.value));
    return res.value();
}

// adaBoostClassifier(X, Y, [numTrees=50], [maxDepth=1], [learningRate=1],
// [seed=0]); Y holds class labels 0, 1, 2, ...; predict answers the class of
// the largest weighted vote.
ConstantSP adaBoostClassifierFn(Call& c) { return boost(c.args, c.name, true); }
// adaBoostRegressor(X, Y, [numTrees=50], [maxDepth=3], [learningRate=1],
// [seed=0]); predict answers the weighted median of the trees.
ConstantSP adaBoostRegressorFn(Call& c) { return boost(c.args, c.name, false); }

// randomForestClassifier(X, Y, [numTrees=100], [maxDepth=0: unlimited],
// [minSamplesLeaf=1], [maxFeatures=floor(sqrt(columns))], [seed=0]); Y holds
// class labels 0, 1, 2, ...; predict answers the majority vote.
ConstantSP randomForestClassifierFn(Call& c) { return forest(c.args, c.name, true); }
// randomForestRegressor(X, Y, [numTrees=100], [maxDepth], [minSamplesLeaf=1],
// [maxFeatures=columns], [seed=0]); predict answers the trees' mean.
ConstantSP randomForestRegressorFn(Call& c) { return forest(c.args, c.name, false); }

// Reads a named column of a trained model, rejecting a model without it or with it null.
std::vector<double> member(const ConstantSP& model, const char* key, const char* fn) {
    ConstantSP v = model->getMember(std::string(key));
    if (v.isNull() || v->isNull()) reject(fn, std::string("the model lacks \"") + key + "\"");
    return readVector(v, fn, key);
}

}  // namespace

// The model names that predictForest can handle.
bool predictsForest(const std::string& name) {
    return name == "randomForestClassifier" || name == "randomForestRegressor" || name == "adaBoostClassifier" ||
           name == "adaBoostRegressor";
}

// Predicts every row of xs with a stored ensemble: the weighted vote or weighted median of the
// boosted trees, or the majority vote or mean of the forest's trees.
ConstantSP predictForest(const ConstantSP& model, const std::string& name, const ConstantSP& xs, const char* fn) {
    std::vector<double> roots = member(model, "roots", fn), feature = member(model, "feature", fn),
                        threshold = member(model, "threshold", fn), left = member(model, "left", fn),
                        right = member(model, "right", fn), value = member(model, "value", fn);
    // Scalars of the model are read as one-element vectors; their first element is the value.
    int nClasses = static_cast<int>(member(model, "numClasses", fn)[0]);
    INDEX nFeatures = static_cast<INDEX>(member(model, "numFeatures", fn)[0]);
    Dense x = readMatrix(xs, fn, "X");
    if (x.cols != nFeatures) reject(fn, "X must have as many columns as the model's training data");
    bool classify = name == "randomForestClassifier" || name == "adaBoostClassifier";
    std::vector<double> out(x.rows);
    if (name == "adaBoostClassifier" || name == "adaBoostRegressor") {
        std::vector<double> alpha = member(model, "treeWeights", fn);
        Nodes t{feature, threshold, left, right, value};
        // Each boosted tree's prediction paired with its weight, for the weighted median.
        std::vector<std::pair<double, double>> preds(roots.size());
        std::vector<double> score(std::max(nClasses, 1));
        for (INDEX i = 0; i < x.rows; ++i) {
            if (classify) {
                std::fill(score.begin(), score.end(), 0.0);
                // Each tree votes its leaf class with its tree weight; the class with the largest
                // total wins, ties going to the lowest class.
                for (size_t k = 0; k < roots.size(); ++k) score[static_cast<int>(treeValue(t, static_cast<size_t>(roots[k]), x, i))] += alpha[k];
                out[i] = static_cast<double>(std::max_element(score.begin(), score.end()) - score.begin());
                continue;
            }
            double total = 0;
            for (size_t k = 0; k < roots.size(); ++k) preds[k] = {treeValue(t, static_cast<size_t>(roots[k]), x, i), alpha[k]}, total += alpha[k];
            // Sorting by prediction, the answer is the first one whose running weight reaches half
            // the total: predictions 1, 2, 3 with weights 1, 1, 2 give a total of 4 and answer 2,
            // where the running weight reaches 2.
            std::sort(preds.begin(), preds.end());
            double acc = 0;
            out[i] = preds.back().first;
            for (auto& [v, wk] : preds)
                if ((acc += wk) >= total / 2) {
                    out[i] = v;
                    break;
                }
        }
        return vectorValue(out);
    }
    // At least one slot, so a regression model with no classes still gets a valid vector.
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
        // The majority class, ties going to the lowest class, or the mean of the trees' leaf
        // values.
        out[i] = classify ? static_cast<double>(std::max_element(votes.begin(), votes.end()) - votes.begin())
                          : sum / roots.size();
    }
    return vectorValue(out);
}

// Registers the four trainers: two required arguments (X and Y), with optional ones up to 6 for
// boosting and 7 for forests.
const Family ensembles{{
    fn<"adaBoostClassifier", &adaBoostClassifierFn>(2, 6, Kind::Table,
                                                    "adaBoostClassifier(X, Y, [numTrees], [maxDepth], [learningRate], [seed])"),
    fn<"adaBoostRegressor", &adaBoostRegressorFn>(2, 6, Kind::Table,
                                                  "adaBoostRegressor(X, Y, [numTrees], [maxDepth], [learningRate], [seed])"),
    fn<"randomForestClassifier", &randomForestClassifierFn>(2, 7, Kind::Table,
                                                            "randomForestClassifier(X, Y, [numTrees], [maxDepth], [minSamplesLeaf], [maxFeatures], [seed])"),
    fn<"randomForestRegressor", &randomForestRegressorFn>(2, 7, Kind::Table,
                                                          "randomForestRegressor(X, Y, [numTrees], [maxDepth], [minSamplesLeaf], [maxFeatures], [seed])"),
}};

}  // namespace qrn::builtin
