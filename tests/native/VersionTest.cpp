#include <gtest/gtest.h>

#include <string>

#include "Version.h"

// Its own namespace: the file may share a unity batch with other tests.
namespace version_test {

TEST(HostVersion, FirstPieceIsDottedVersion) {
    std::string v = qrn::hostVersion();
    std::string first = v.substr(0, v.find(' '));
    EXPECT_EQ(std::count(first.begin(), first.end(), '.'), 2);
}

}  // namespace version_test
