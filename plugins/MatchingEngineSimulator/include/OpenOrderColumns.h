// Column lists of the tables the stock handlers build themselves: open orders (eight columns,
// fourteen with queue positions) and book snapshots.
#pragma once

#include <string>
#include <vector>

#include "Types.h"

namespace qrn {
namespace MatchingEnginePlugin {

const std::vector<std::string>& openOrderNames(bool withPosition);
const std::vector<DATA_TYPE>& openOrderTypes(bool withPosition);
const std::vector<std::string>& snapshotOutputNames();

}  // namespace MatchingEnginePlugin
}  // namespace qrn
