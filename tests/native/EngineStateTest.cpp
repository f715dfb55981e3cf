// Snapshot files of stream engines: framing, atomic replace and bounds-checked reads.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../../base/pellan/src/streaming/EngineState.h"
#include "Exceptions.h"
#include "Util.h"

namespace qrn::stream {
namespace engine_state_test {

// Builds one folder per process under the system temp directory, so runs in other processes never
// share a snapshot file; creating a folder that already exists is not an error.
std::string tempDir() {
    auto dir = std::filesystem::temp_directory_path() / ("engine_state_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    return dir.string();
}

// Reads the raw bytes, embedded zeros included, so the damaged copies below start from the exact
// framed file; an absent file yields an empty string.
std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(EngineState, ValuesRoundTripAndShortReadsAreRefused) {
    StateWriter w;
    w.pod<long long>(-7);
    w.pods(std::vector<double>{1.5, -2.25});
    // The literal passes as a C string, so the text ends at the embedded zero: the reader must
    // give back "key\x01with", nine bytes.
    w.text("key\x01with\0bytes");
    w.value(Util::createVector(DT_LONG, 3));
    // A null value is written as well, and it is read back as null.
    w.value(ConstantSP());
    const std::string bytes = w.bytes();

    StateReader r(bytes.data(), bytes.size());
    EXPECT_EQ(r.pod<long long>(), -7);
    std::vector<double> d;
    r.pods(d);
    EXPECT_EQ(d, (std::vector<double>{1.5, -2.25}));
    EXPECT_EQ(r.text(), std::string("key\x01with"));
    ConstantSP v = r.value();
    ASSERT_FALSE(v.isNull());
    EXPECT_EQ(v->size(), 3);
    EXPECT_TRUE(r.value().isNull());
    EXPECT_TRUE(r.atEnd());

    // Every cut of the bytes fails cleanly somewhere along the same reads.
    for (size_t cut = 0; cut < bytes.size(); ++cut) {
        // Each prefix shorter than the full bytes must make some read throw; the atEnd check makes
        // leftover bytes fail too, so the block can pass only through a throw.
        StateReader s(bytes.data(), cut);
        EXPECT_THROW(
            {
                s.pod<long long>();
                s.pods(d);
                s.text();
                s.value();
                s.value();
                if (!s.atEnd()) throw RuntimeException("left over");
            },
            std::exception)
            << "cut at " << cut;
    }
}

TEST(EngineState, VectorLengthsBeyondTheBytesAreRefused) {
    StateWriter w;
    // 2^60 elements would need far more than the eight bytes written, so pods must refuse the
    // count before it sizes the vector.
    w.pod<unsigned long long>(1ULL << 60);  // a length no payload holds
    StateReader r(w.bytes().data(), w.bytes().size());
    std::vector<long long> v;
    EXPECT_THROW(r.pods(v), RuntimeException);
}

TEST(EngineState, SnapshotFilesAreFramedReplacedWholeAndChecked) {
    const std::string path = tempDir() + "/e.snapshot";
    std::string payload;
    // With no file yet, the read reports false instead of throwing.
    EXPECT_FALSE(readSnapshotFile(path, payload));
    writeSnapshotFile(path, "first state");
    // The length 12 keeps the embedded zero; this write must replace the first one whole.
    writeSnapshotFile(path, std::string("second\0state", 12));
    ASSERT_TRUE(readSnapshotFile(path, payload));
    EXPECT_EQ(payload, std::string("second\0state", 12));
    // The replacement is staged in a ".tmp" sibling, which must be gone afterwards.
    EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));

    const std::string whole = readAll(path);
    // Overwrites the snapshot with the given bytes; the read must throw a RuntimeException whose
    // text contains why, and any acceptance is a failure.
    auto expectDamaged = [&](const std::string& bytes, const char* why) {
        std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
        try {
            readSnapshotFile(path, payload);
            ADD_FAILURE() << "accepted: " << why;
        } catch (const RuntimeException& e) {
            EXPECT_NE(std::string(e.what()).find(why), std::string::npos) << e.what();
        }
    };
    std::string flipped = whole;
    // Flipping the lowest bit of the last byte keeps the length but changes the content, so only
    // the checksum can catch it.
    flipped.back() ^= 1;
    expectDamaged(flipped, "checksum mismatch");
    expectDamaged(whole.substr(0, whole.size() - 1), "its length does not match");
    // Ten bytes, like an empty file, are too few to hold the frame at all.
    expectDamaged(whole.substr(0, 10), "not a snapshot file");
    expectDamaged("", "not a snapshot file");
    // Removes the whole per-process folder, not just the snapshot.
    std::filesystem::remove_all(std::filesystem::path(path).parent_path());
}

}  // namespace engine_state_test
}  // namespace qrn::stream
