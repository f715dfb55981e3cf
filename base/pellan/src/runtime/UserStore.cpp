/*
 * Keeps a node's users in memory in one map guarded by a single mutex, and mirrors every change to
 * an owner-only file. Passwords are hashed with PBKDF2-HMAC-SHA256 and a fresh random salt per
 * entry. open must run first: it loads the file, or on a first start creates it with the
 * administrator under a cross-process lock. Until open succeeds, create, remove, setPassword and
 * names throw, and verify answers false. Each change edits the map under the lock and then
 * rewrites the whole file through a temporary file and a rename; if the write throws, the old map
 * entry is restored. The administrator's first password may also sit in a separate file, which is
 * removed once that password stops being the administrator's.
 */
#include "UserStore.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "Concurrent.h"
#include "Exceptions.h"
#include "Logger.h"
#include "../util/WholeFiles.h"

namespace qrn::remote {

namespace {

// Applies only to new entries. Every stored entry keeps its own iteration count, so changing this
// number leaves existing hashes verifiable.
constexpr int kIterations = 200000;
constexpr size_t kSaltBytes = 16;
// load rejects any entry whose hash is not exactly this long, and verify always compares this many
// bytes.
constexpr size_t kHashBytes = 32;
// The checkName message states this limit in words, so the two must change together.
constexpr size_t kMaxNameLength = 64;
// The checkPassword message also states this limit in words.
constexpr size_t kMaxPasswordLength = 256;

// One user's credentials as held in memory; hex() and unhex() convert salt and hash only for the
// file.
struct Entry {
    int iterations = 0;
    std::string salt;  // raw bytes
    std::string hash;  // raw bytes
};

// storeMutex guards the three globals below it. storeOpen becomes true only at the end of a
// successful open.
qrn::Mutex storeMutex;
std::string storeDirectory;
bool storeOpen = false;
std::map<std::string, Entry> users;

// Lower-case, high nibble first, two digits per byte: byte 0xA5 becomes "a5", and an empty input
// gives an empty string.
std::string hex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char c : bytes) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

// Inverse of hex(). Odd lengths and upper-case digits fail ("A5" is rejected). bytes is cleared
// first, so after a failure it may hold a partial result.
bool unhex(const std::string& text, std::string& bytes) {
    if (text.size() % 2) return false;
    bytes.clear();
    for (size_t i = 0; i < text.size(); i += 2) {
        int v = 0;
        for (int k = 0; k < 2; ++k) {
            char c = text[i + k];
            int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
            if (d < 0) return false;
            v = v * 16 + d;
        }
        bytes.push_back(static_cast<char>(v));
    }
    return true;
}

// Throws instead of returning when OpenSSL cannot supply random bytes, so a salt or password is
// never built from unfilled bytes.
std::string randomBytes(size_t n) {
    std::string out(n, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1)
        throw RuntimeException("The system cannot provide random bytes");
    return out;
}

// Always yields exactly kHashBytes bytes; the salt is used as given, whatever its length.
std::string derive(const std::string& password, const std::string& salt, int iterations) {
    std::string out(kHashBytes, '\0');
    if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                          reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()),
                          iterations, EVP_sha256(), static_cast<int>(kHashBytes),
                          reinterpret_cast<unsigned char*>(out.data())) != 1)
        throw RuntimeException("The password cannot be hashed");
    return out;
}

// A fresh salt on every call, so setting the same password twice stores two different hashes.
Entry newEntry(const std::string& password) {
    Entry e;
    e.iterations = kIterations;
    e.salt = randomBytes(kSaltBytes);
    e.hash = derive(password, e.salt, e.iterations);
    return e;
}

// Length 1 to 64, a letter first, then letters, digits or '_': "a_1" passes, while "_a", "1a" and
// "a-b" fail.
bool validName(const std::string& name) {
    if (name.empty() || name.size() > kMaxNameLength) return false;
    if (!std::isalpha(static_cast<unsigned char>(name[0]))) return false;
    return std::all_of(name.begin(), name.end(),
                       [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; });
}

void checkName(const std::string& name) {
    if (!validName(name))
        throw RuntimeException("Invalid user name '" + name +
                               "': a letter, then letters, digits or '_', at most 64 characters");
}

void checkPassword(const std::string& password) {
    if (password.empty()) throw RuntimeException("The password must not be empty");
    // The length is counted in bytes, so a multi-byte character counts as more than one.
    if (password.size() > kMaxPasswordLength) throw RuntimeException("The password is longer than 256 bytes");
}

// Writes text to path through an owner-only temporary file of this writer's
// own and a rename; with `fresh`, a file that appeared at path meanwhile is
// kept, and the answer is false.
bool writeOwnerOnly(const std::string& path, const std::string& text, bool fresh = false) {
    // Process id plus a per-process counter gives every call its own temporary name, even across
    // threads and processes.
    static std::atomic<long long> counter{0};
    std::string tmp = path + ".tmp" + std::to_string(::getpid()) + "_" + std::to_string(counter++);
    ::unlink(tmp.c_str());  // a leftover of an earlier process that had this pid
    // O_EXCL with mode 0600 creates the file new with owner-only permissions before any hash is
    // written into it.
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) throw RuntimeException("Failed to write " + tmp + ": " + std::strerror(errno));
    size_t done = 0;
    bool ok = true;
    // Retries after EINTR and continues after short writes; a zero-length write or any other error
    // stops the loop with ok false.
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = false;
            break;
        }
        done += static_cast<size_t>(n);
    }
    // fsync before the rename, so the file that takes the store's name already holds its data on
    // disk.
    ok = ok && ::fsync(fd) == 0;
    ::close(fd);
    if (ok && fresh) {
        // RENAME_NOREPLACE fails with EEXIST when the path exists, which leaves the file that
        // appeared in place.
        if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0) return true;
        if (errno == EEXIST) {
            ::unlink(tmp.c_str());
            return false;
        }
        // A file system without RENAME_NOREPLACE: the lock of the first start keeps writers apart.
        if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) ok = false;
    }
    // A plain rename replaces the old store in one step. errno is saved before unlink, because
    // unlink could overwrite it.
    if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
        std::string reason = std::strerror(errno);
        ::unlink(tmp.c_str());
        throw RuntimeException("Failed to write " + path + ": " + reason);
    }
    return true;
}

// Serialises the first starts of nodes sharing a directory (an exclusive lock
// on <directory>/node_users.lock, held for the object's life).
class FirstStartLock {
public:
    // The lock file is created if missing and is never removed. flock blocks until every other
    // holder has released it.
    explicit FirstStartLock(const std::string& directory) {
        std::string path = directory + "/node_users.lock";
        fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd_ < 0) throw RuntimeException("Failed to open " + path + ": " + std::strerror(errno));
        // Retries after EINTR. Any other error closes the descriptor before throwing, because the
        // destructor does not run when the constructor throws.
        while (::flock(fd_, LOCK_EX) != 0) {
            if (errno == EINTR) continue;
            std::string reason = std::strerror(errno);
            ::close(fd_);
            throw RuntimeException("Failed to lock " + path + ": " + reason);
        }
    }
    // Closing the descriptor releases the flock.
    ~FirstStartLock() { ::close(fd_); }
    // Copying is deleted so the descriptor is closed exactly once.
    FirstStartLock(const FirstStartLock&) = delete;
    FirstStartLock& operator=(const FirstStartLock&) = delete;

private:
    int fd_ = -1;
};

// storeMutex held. With `fresh`, false when a store appeared meanwhile (it is kept).
bool save(bool fresh = false) {
    // One line per user in map order. An empty map writes an empty file.
    std::string text;
    for (const auto& [name, e] : users)
        text += name + "\t" + std::to_string(e.iterations) + "\t" + hex(e.salt) + "\t" + hex(e.hash) + "\n";
    return writeOwnerOnly(userFile(storeDirectory), text, fresh);
}

// storeMutex held. The store is read whole or not at all: a node that cannot read it
// refuses to start rather than serve (and later write back) a part of it.
void load(const std::string& path) {
    // Parses into a local map and replaces users only after every line has parsed, so a throw
    // leaves the users held before intact.
    std::istringstream in(files::readWhole(path));
    std::map<std::string, Entry> read;
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        // Blank lines are skipped but still counted, so the line number in an error matches the
        // file.
        if (line.empty()) continue;
        std::istringstream fields(line);
        std::string name, iterations, salt, hash;
        Entry e;
        // Needs four tab-separated fields; anything after a fourth tab is ignored. The hash must
        // decode to exactly kHashBytes.
        if (!std::getline(fields, name, '\t') || !std::getline(fields, iterations, '\t') ||
            !std::getline(fields, salt, '\t') || !std::getline(fields, hash, '\t') || !validName(name) ||
            !unhex(salt, e.salt) || !unhex(hash, e.hash) || e.hash.size() != kHashBytes)
            throw RuntimeException("The user file " + path + " is damaged at line " + std::to_string(number));
        // atoi gives 0 for non-numeric text, which the next check then reports as damage.
        e.iterations = std::atoi(iterations.c_str());
        if (e.iterations <= 0)
            throw RuntimeException("The user file " + path + " is damaged at line " + std::to_string(number));
        // When a name appears twice, the later line wins.
        read[name] = std::move(e);
    }
    users = std::move(read);
}

// A random password of letters and digits.
std::string randomPassword() {
    static const char alphabet[] = "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz23456789";
    std::string bytes = randomBytes(20), out;
    // Each of the 20 random bytes picks one alphabet character by remainder, so the password is 20
    // characters long.
    for (unsigned char c : bytes) out.push_back(alphabet[c % (sizeof(alphabet) - 1)]);
    return out;
}

// Throws for an unknown user. The reference stays valid until that entry is erased from users.
Entry& existing(const std::string& user) {
    auto it = users.find(user);
    if (it == users.end()) throw RuntimeException("The user '" + user + "' doesn't exist");
    return it->second;
}

// storeMutex held. The first password is written down only until the administrator changes it.
void forgetFirstPassword() {
    // A missing file is not an error; only a successful removal is logged.
    std::string path = adminPasswordFile(storeDirectory);
    if (::unlink(path.c_str()) == 0) LOG_INFO("Removed ", path, ": the administrator's password was changed");
}

// storeMutex held. A first-password file left from before a change (or written by an older
// version) is removed at the next start.
void forgetStaleFirstPassword() {
    std::string text;
    // No file means nothing to check. Only the text before the first newline counts as the
    // password.
    if (!files::readWholeIfPresent(adminPasswordFile(storeDirectory), text)) return;
    std::string written = text.substr(0, text.find('\n'));
    auto admin = users.find(ADMIN_USER);
    // With no administrator entry, the file is left as it is.
    if (admin == users.end()) return;
    const Entry& e = admin->second;
    std::string got = derive(written, e.salt, e.iterations);
    // The file is removed only when its password no longer produces the administrator's stored
    // hash; a file that still matches stays.
    if (CRYPTO_memcmp(got.data(), e.hash.data(), kHashBytes) != 0) forgetFirstPassword();
}

void requireOpen() {
    // Used by create, remove, setPassword and names; verify answers false instead of throwing.
    if (!storeOpen) throw RuntimeException("Users are kept only by a node (a process started with -port)");
}

}  // namespace

// Both names are built from the directory alone, with no check that it exists.
std::string userFile(const std::string& directory) { return directory + "/node_users"; }
std::string adminPasswordFile(const std::string& directory) { return directory + "/node_admin_password"; }

UserStore& userStore() {
    // Created on first call. The users themselves live in the namespace globals above, not in this
    // object.
    static UserStore store;
    return store;
}

void UserStore::open(const std::string& directory, const std::string& adminPassword) {
    // The mutex is held through the whole open, including the wait for the first-start lock and
    // the file creation.
    std::lock_guard<qrn::Mutex> lock(storeMutex);
    storeDirectory = directory;
    std::string path = userFile(directory);
    // Used for a store found before the lock, one found after taking it, and one another process
    // wrote during creation; each path sets storeOpen itself.
    auto openExisting = [&](const struct stat& st) {
        // Only the owner reads the hashes, whatever the file was given.
        if ((st.st_mode & 077) != 0) ::chmod(path.c_str(), 0600);
        try {
            load(path);
            forgetStaleFirstPassword();
        } catch (const files::UnreadableFile& e) {
            throw RuntimeException(std::string("The node cannot start: ") + e.what());
        }
        if (!adminPassword.empty())
            LOG_WARN("The node keeps the users of ", path, "; -adminPassword applies to a first start only");
        storeOpen = true;
    };
    struct stat st;
    // Quick path without the cross-process lock when the store already exists.
    if (::stat(path.c_str(), &st) == 0) return openExisting(st);
    if (errno != ENOENT) throw RuntimeException("Failed to read " + path + ": " + std::strerror(errno));
    // Nodes started together on one home take turns; the later ones read the store the first wrote.
    FirstStartLock first(directory);
    // Checked again under the lock, because another node may have created the store while this one
    // waited.
    if (::stat(path.c_str(), &st) == 0) return openExisting(st);
    if (errno != ENOENT) throw RuntimeException("Failed to read " + path + ": " + std::strerror(errno));
    users.clear();
    // save(true) never replaces a file. If one appeared meanwhile, it is loaded instead and the
    // lambda answers false, so open returns without first-start logging.
    auto created = [&]() {
        if (save(true)) return true;
        // Written meanwhile by a process that does not take the lock: that store stands.
        if (::stat(path.c_str(), &st) != 0) throw RuntimeException("Failed to read " + path + ": " + std::strerror(errno));
        openExisting(st);
        return false;
    };
    if (!adminPassword.empty()) {
        // A given password over 256 bytes throws here, before any file is written.
        checkPassword(adminPassword);
        users[ADMIN_USER] = newEntry(adminPassword);
        if (!created()) return;
        LOG_INFO("Created the user file ", path, " with the user admin");
    } else {
        std::string password = randomPassword();
        std::string passwordPath = adminPasswordFile(directory);
        // O_EXCL makes the first start fail rather than overwrite an existing password file, as
        // the message explains.
        int fd = ::open(passwordPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0)
            throw RuntimeException("Failed to create " + passwordPath + ": " + std::strerror(errno) +
                                   " (start the node with -adminPassword, or remove the old file)");
        std::string text = password + "\n";
        // A single write call; a short write counts as failure.
        bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
        ::close(fd);
        if (!ok) throw RuntimeException("Failed to write " + passwordPath);
        // Hashes the same random password that was just written to the password file.
        users[ADMIN_USER] = newEntry(password);
        if (!created()) return;
        LOG_WARN("Created the user file ", path, " with the user admin; its password is in ", passwordPath);
    }
    // Reached only after this process wrote the new store.
    storeOpen = true;
}

bool UserStore::isOpen() const {
    std::lock_guard<qrn::Mutex> lock(storeMutex);
    return storeOpen;
}

// Copies the entry under the lock and hashes outside it, so the slow derivation does not block
// other store calls.
bool UserStore::verify(const std::string& user, const std::string& password) const {
    Entry e;
    bool known = false;
    {
        std::lock_guard<qrn::Mutex> lock(storeMutex);
        if (!storeOpen) return false;
        auto it = users.find(user);
        if (it != users.end()) {
            e = it->second;
            known = true;
        }
    }
    // An unknown user costs the same hashing as a known one.
    if (!known) {
        // One decoy salt per process, created the first time an unknown user is checked.
        static const std::string decoySalt = randomBytes(kSaltBytes);
        e.iterations = kIterations;
        e.salt = decoySalt;
        // known stays false, so the answer is false whatever this comparison gives.
        e.hash.assign(kHashBytes, '\0');
    }
    // A password over the limit hashes the empty string instead, then fails the final check. For
    // example, a 300-byte password still costs one full derivation and returns false.
    std::string got = derive(password.size() > kMaxPasswordLength ? std::string() : password, e.salt, e.iterations);
    bool same = CRYPTO_memcmp(got.data(), e.hash.data(), kHashBytes) == 0;
    // Every condition is applied only after the hashing, so all failures take the same path.
    return known && same && !password.empty() && password.size() <= kMaxPasswordLength;
}

void UserStore::create(const std::string& user, const std::string& password) {
    // Validation and hashing happen before the lock, so a slow hash does not hold the mutex.
    checkName(user);
    checkPassword(password);
    Entry e = newEntry(password);
    std::lock_guard<qrn::Mutex> lock(storeMutex);
    requireOpen();
    if (users.count(user)) throw RuntimeException("The user '" + user + "' already exists");
    users[user] = std::move(e);
    // If the write throws, the insertion is undone so that memory matches the file.
    try {
        save();
    } catch (...) {
        users.erase(user);
        throw;
    }
}

void UserStore::remove(const std::string& user) {
    std::lock_guard<qrn::Mutex> lock(storeMutex);
    requireOpen();
    // The administrator check comes before the lookup, so deleting "admin" always gives this
    // message.
    if (user == ADMIN_USER) throw RuntimeException("The user admin cannot be deleted");
    // A copy, not a reference, because the entry is erased next and may need restoring.
    Entry old = existing(user);
    users.erase(user);
    try {
        save();
    } catch (...) {
        users[user] = std::move(old);
        throw;
    }
}

void UserStore::setPassword(const std::string& user, const std::string& password) {
    checkPassword(password);
    Entry e = newEntry(password);
    std::lock_guard<qrn::Mutex> lock(storeMutex);
    requireOpen();
    Entry& slot = existing(user);
    // slot refers into the map, so the old entry is copied out before it is overwritten.
    Entry old = slot;
    slot = std::move(e);
    try {
        save();
    } catch (...) {
        users[user] = std::move(old);
        throw;
    }
    // Runs only after the new hash is on disk; until then, the first password file stays.
    if (user == ADMIN_USER) forgetFirstPassword();
}

std::vector<std::string> UserStore::names() const {
    std::lock_guard<qrn::Mutex> lock(storeMutex);
    // Names come out in the map's sorted order.
    requireOpen();
    std::vector<std::string> out;
    for (const auto& [name, e] : users) out.push_back(name);
    return out;
}

// Unlike the other queries, this does not require an open store.
std::string UserStore::path() const {
    std::lock_guard<qrn::Mutex> lock(storeMutex);
    return userFile(storeDirectory);
}

}  // namespace qrn::remote
