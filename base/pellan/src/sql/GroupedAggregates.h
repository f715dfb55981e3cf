// Per-group aggregates of the group-by kernel, over fixed chunks of rows on
// the worker pool: each chunk folds its rows into partials of its own, and the
// partials are folded in chunk order. Chunk sizes depend on the row and group
// counts only, so floating sums have the same bits with any worker count.
#pragma once

#include <string>
#include <vector>

#include "SmartPointer.h"
#include "Types.h"

namespace qrn::script {

enum class Fold { Sum, Min, Max };

// Over doubles (DOUBLE_NULL skipped): acc the sum, least or greatest value of
// each group, cnt its non-null count.
void foldDoubles(const double* x, const INDEX* id, INDEX n, INDEX groups, Fold op, std::vector<double>& acc,
                 std::vector<long long>& cnt);
// Over integers read as LONG (LONG_NULL skipped): sums wrap as 64-bit integers do.
void foldLongs(const ConstantSP& col, const INDEX* id, INDEX n, INDEX groups, Fold op,
               std::vector<long long>& acc, std::vector<char>& seen);
// A lone SYMBOL key groups on its codes as they are: codes points at them,
// slots is the base's code count, sizes and first the rows and the first row
// of each code (first -1 where none). False when the key is no symbol vector
// or its base is large beside its rows.
bool symbolSlots(const ConstantSP& key, const INDEX*& codes, INDEX& slots, std::vector<long long>& sizes,
                 std::vector<INDEX>& first);
// Rows per group.
std::vector<long long> groupSizes(const INDEX* id, INDEX n, INDEX groups);
// The first and the last row of each group (-1 where it has none).
void groupEnds(const INDEX* id, INDEX n, INDEX groups, std::vector<INDEX>& first, std::vector<INDEX>& last);
// var, varp, std and stdp: the aggregates of a group's squared deviations from its mean.
bool isSpreadAggregate(const std::string& fn);
// Sums of (x[i] - mean[id[i]])^2 per group over the non-null x, and their counts.
void foldSquaredDeviations(const double* x, const INDEX* id, INDEX n, INDEX groups, const std::vector<double>& mean,
                           std::vector<double>& acc, std::vector<long long>& cnt);
// Sums of x * w and of w per group over the rows where both are present; cnt counts those rows.
void foldWeighted(const double* x, const double* w, const INDEX* id, INDEX n, INDEX groups, std::vector<double>& sxw,
                  std::vector<double>& sw, std::vector<long long>& cnt);
// id[i] = to[id[i]].
void renumber(INDEX* id, INDEX n, const INDEX* to);

}  // namespace qrn::script
