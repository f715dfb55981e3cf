#include <gtest/gtest.h>

#include <string>

#include "Version.h"

TEST(HostVersion, FirstPieceIsDottedVersion) {
    std::string v = qrn::hostVersion();
    std::string first = v.substr(0, v.find(' '));
    EXPECT_EQ(std::count(first.begin(), first.end(), '.'), 2);
}
