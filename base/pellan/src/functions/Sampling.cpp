// Random order: shuffling a vector and sampling distinct elements of it.
#include <algorithm>
#include <mutex>
#include <random>

#include "Concurrent.h"
#include "Executors.h"
#include "FunctionSupport.h"
#include "VectorSupport.h"

namespace qrn::builtin {

namespace {

// Seeded once per process; not the generator setRandomSeed resets.
std::mt19937_64& shuffler() {
    // The engine is a function-local static, created and seeded from random_device on first use.
    static std::mt19937_64 g(std::random_device{}());
    return g;
}
// The one engine is shared by every caller, so this lock serialises each shuffle that advances it.
qrn::Mutex shuffleMutex;

std::vector<INDEX> permutation(INDEX n) {
    // Starts from the identity 0..n-1 and shuffles it under the lock; gathering by it reorders x.
    std::vector<INDEX> p(n);
    for (INDEX i = 0; i < n; ++i) p[i] = i;
    std::lock_guard<qrn::Mutex> lock(shuffleMutex);
    std::shuffle(p.begin(), p.end(), shuffler());
    return p;
}

ConstantSP shuffleFn(Call& c) {
    const ConstantSP& x = requireSeries(c[0], c.name);
    return gatherPositions(x, permutation(x->size()));
}

ConstantSP shuffleInPlaceFn(Call& c) {
    const ConstantSP& x = requireSeries(c[0], c.name);
    ConstantSP r = gatherPositions(x, permutation(x->size()));
    // Copies the shuffled values back into x's own storage, skipped for an empty x, and returns x
    // itself.
    if (x->size()) static_cast<Vector*>(x.get())->fill(0, static_cast<int>(x->size()), r);
    return x;
}

// sample(x, n): n distinct elements in random order.
ConstantSP sampleFn(Call& c) {
    const ConstantSP& x = requireSeries(c[0], c.name);
    long long k = requireInteger(c[1], c.name, "The count");
    // The first k positions of a full permutation are k distinct positions in random order; for
    // example, n = 5 and k = 2 picks two distinct elements.
    if (k < 0 || k > x->size()) c.fail("The count must be between 0 and the vector's size");
    std::vector<INDEX> p = permutation(x->size());
    p.resize(static_cast<size_t>(k));
    return gatherPositions(x, p);
}

}  // namespace

const Family sampling{{
    fn<"shuffle", &shuffleFn>(1, 1, Kind::Series, "shuffle(X)"),
    fn<"shuffle!", &shuffleInPlaceFn>(1, 1, Kind::Series, "shuffle!(X)"),
    fn<"sample", &sampleFn>(2, 2, Kind::Series, "sample(X, count)"),
}};

}  // namespace qrn::builtin
