/*
 * Implements the shared helpers: one node per process on a free loopback port with fresh temporary
 * directories, stopped by a gtest global environment after the last test; thread, memory and stack
 * counts read from /proc; a polling wait; and (src, seq) appends with their order check. `port`
 * stays 0 until the runtime has started, and startNode and the teardown both key off it, so
 * nodePort and nodeHandle are only usable after startNode.
 */
#include "ThreadTestSupport.h"

#include <dirent.h>
#include <netinet/in.h>
#include <pthread.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "Scalar.h"
#include "SystemUtil.h"
#include "Util.h"
#include "VectorUtil.h"

namespace qrn::threadtest {

namespace {

// Set only after initializeRuntime returns, so it doubles as the started flag.
int port = 0;
std::string home, persistence;

// Two lowercase hex digits per byte, high nibble first: byte 0x07 gives "07", so 16 bytes give 32
// characters.
std::string hex(const unsigned char* bytes, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        out.push_back(digits[bytes[i] >> 4]);
        out.push_back(digits[bytes[i] & 15]);
    }
    return out;
}

// Stops the node after the last test, so that its threads end before the process does.
class NodeEnvironment : public ::testing::Environment {
public:
    // Finalizes only a started runtime; removal errors land in ec and are ignored, so teardown
    // never throws.
    void TearDown() override {
        if (port != 0) DerevoDOLib::finalizeRuntime();
        std::error_code ec;
        if (!home.empty()) std::filesystem::remove_all(home, ec);
        if (!persistence.empty()) std::filesystem::remove_all(persistence, ec);
    }
};

// Registered during static initialization; gtest takes ownership and runs TearDown once after all
// tests.
const auto* environment = ::testing::AddGlobalTestEnvironment(new NodeEnvironment());

}  // namespace

// mkdtemp rewrites the XXXXXX in place and creates the directory, so the pattern itself is the
// path returned; failure throws.
std::string freshDirectory(const std::string& prefix) {
    std::string pattern = "/tmp/" + prefix + "-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    return pattern;
}

void writeCheapUserFile(const std::string& dir) {
    const std::string password = "pw";
    // A fixed salt and one PBKDF2 iteration make the file identical on every call and cheap to
    // check at login.
    unsigned char salt[16] = {7, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    unsigned char hash[32];
    PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt, sizeof(salt), 1, EVP_sha256(),
                      sizeof(hash), hash);
    std::ofstream out(dir + "/node_users", std::ios::trunc);
    out << "admin\t1\t" << hex(salt, sizeof(salt)) << '\t' << hex(hash, sizeof(hash)) << '\n';
}

// A second call returns at once, keeping the first node and directories.
void startNode() {
    if (port != 0) return;
    home = freshDirectory("thread-test-home");
    persistence = freshDirectory("thread-test-persist");
    writeCheapUserFile(home);
    Util::HOME_DIR = home;
    int chosen = freeLoopbackPort();
    std::vector<std::string> args{"node", "-port", std::to_string(chosen), "-persistenceDir", persistence};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    DerevoDOLib::initializeRuntime(static_cast<int>(args.size()), argv.data());
    port = chosen;
}

int nodePort() { return port; }
const std::string& persistenceRoot() { return persistence; }
std::string nodeHandle() { return "xdb(\"127.0.0.1\", " + std::to_string(port) + ", \"admin\", \"pw\")"; }

// Every entry of /proc/self/task other than "." and ".." is one thread; answers 0 if the directory
// cannot be opened.
int threadCount() {
    int n = 0;
    if (DIR* d = ::opendir("/proc/self/task")) {
        while (dirent* e = ::readdir(d))
            if (e->d_name[0] != '.') ++n;
        ::closedir(d);
    }
    return n;
}

// The first statm field is the total size in pages.
long long virtualBytes() {
    std::ifstream in("/proc/self/statm");
    long long size = 0;
    in >> size;
    return size * ::sysconf(_SC_PAGESIZE);
}

int mappedThreadStacks() {
    pthread_attr_t attr;
    // Taken from a fresh attribute object's default, with 8 MiB kept if that fails.
    size_t stackSize = 8u << 20;
    if (::pthread_attr_init(&attr) == 0) {
        ::pthread_attr_getstacksize(&attr, &stackSize);
        ::pthread_attr_destroy(&attr);
    }
    std::ifstream in("/proc/self/maps");
    std::string line;
    int stacks = 0;
    unsigned long guardEnd = 0, guardStart = 0;
    while (std::getline(in, line)) {
        unsigned long from = 0, to = 0;
        char perms[5] = {};
        if (std::sscanf(line.c_str(), "%lx-%lx %4s", &from, &to, perms) != 3) continue;
        // Anonymous mappings only: no path after the inode.
        bool anonymous = line.find('/') == std::string::npos && line.find('[') == std::string::npos;
        // A no-access anonymous mapping of at most 64 KiB is remembered as a guard, so that the
        // next line can be checked for sitting right above it.
        if (anonymous && std::string(perms) == "---p" && to - from <= (64u << 10)) {
            guardStart = from;
            guardEnd = to;
            continue;
        }
        // The stack's size, give or take its guard and the thread's static TLS.
        unsigned long size = to - guardStart;
        // The size counts from the guard's start: with an 8 MiB stack, a 4 KiB guard and 8 MiB
        // read-write above it, size is 8 MiB + 4 KiB, within the 64 KiB slack, so it counts.
        if (anonymous && perms[0] == 'r' && perms[1] == 'w' && from == guardEnd && size + (64u << 10) >= stackSize &&
            size <= stackSize + (64u << 10))
            ++stacks;
        // Reset so a guard pairs only with the mapping directly after it.
        guardEnd = 0;
    }
    return stacks;
}

// The second statm field is resident pages.
long long residentBytes() {
    std::ifstream in("/proc/self/statm");
    long long size = 0, resident = 0;
    in >> size >> resident;
    return resident * ::sysconf(_SC_PAGESIZE);
}

// Calls done at least once and polls every 2 ms; false only when done is still false after the
// deadline.
bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

long long appendRows(const ConstantSP& table, int src, int appends) {
    auto* t = static_cast<Table*>(table.get());
    long long seq = 0;
    for (int i = 0; i < appends; ++i) {
        // Batch sizes cycle 1, 2, 3 shifted by src: src 0 appends 1, 2, 3, 1 ... rows, src 1
        // appends 2, 3, 1 ....
        int n = 1 + (i + src) % 3;
        VectorSP srcs = Util::createVector(DT_INT, n, n), seqs = Util::createVector(DT_LONG, n, n);
        for (int k = 0; k < n; ++k) {
            srcs->setInt(k, src);
            seqs->setLong(k, seq++);
        }
        std::vector<ConstantSP> values{srcs, seqs};
        int inserted = 0;
        std::string err;
        if (!t->append(values, inserted, err)) {
            ADD_FAILURE() << "append failed: " << err;
            // seq already counted this batch, so subtracting n answers only the rows appended
            // before it.
            return seq - n;
        }
    }
    return seq;
}

long long checkEverySourceInOrder(Script& s, const std::string& table, int sources) {
    ConstantSP srcs = s.run("exec src from " + table);
    ConstantSP seqs = s.run("exec seq from " + table);
    EXPECT_EQ(srcs->size(), seqs->size());
    // next[src] is the seq each source must show next; the first row out of range or order fails
    // and stops the scan.
    std::vector<long long> next(sources, 0);
    for (INDEX i = 0; i < srcs->size(); ++i) {
        int src = srcs->getInt(i);
        if (src < 0 || src >= sources) {
            ADD_FAILURE() << table << " row " << i << " has src " << src;
            return srcs->size();
        }
        if (seqs->getLong(i) != next[src]) {
            ADD_FAILURE() << table << " row " << i << ": src " << src << " seq " << seqs->getLong(i) << ", expected "
                          << next[src];
            return srcs->size();
        }
        ++next[src];
    }
    return srcs->size();
}

}  // namespace qrn::threadtest
