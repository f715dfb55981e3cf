// The host's headers must compile together in one translation unit.
#include <gtest/gtest.h>

#include "Concurrent.h"
#include "Hash.h"
#include "LocklessFlatHashmap.h"
#include "Logger.h"
#include "QrnVector.h"
#include "SystemUtil.h"
#include "ValueText.h"
#include "Util.h"
#include "VectorUtil.h"

// Its own namespace: the file may share a unity batch with other tests.
namespace header_together_test {

TEST(HostHeaders, BlockSizeOfBulkReadsIsDefinedOnce) { EXPECT_EQ(qrn::Util::BUF_SIZE, 1024); }

}  // namespace header_together_test
