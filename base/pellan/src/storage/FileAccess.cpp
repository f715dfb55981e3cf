/*
 * Decides whether the user a heap runs as may reach a path, and throws a RuntimeException naming
 * the function, the user and the path when it may not. Administrators pass at once. For anyone
 * else the path is first made absolute and resolved. It is refused when it names one of the node's
 * user-store files in the home directory. Otherwise it passes only when it lies at or below one of
 * the served folders. Those folders are the data directory, each data volume and a non-empty
 * persistence directory, each resolved the same way so that prefixes compare like for like.
 */
#include "FileAccess.h"

#include <filesystem>
#include <vector>

#include "DerevoDOLib.h"
#include "DfsInternal.h"
#include "Exceptions.h"
#include "Heap.h"
#include "SystemUtil.h"

namespace qrn::dfs {

namespace fs = std::filesystem;

namespace {

// The path as the file system will find it: absolute, with "..", "." and the links of its
// existing part resolved.
std::string accessResolvedPath(const std::string& path) {
    std::error_code ec;
    fs::path absolute = fs::absolute(path, ec);
    // An empty result stands for failure, and checkFileAccess refuses an empty path.
    if (ec) return std::string();
    fs::path resolved = fs::weakly_canonical(absolute, ec);
    std::string text = (ec ? absolute.lexically_normal() : resolved.lexically_normal()).string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return text;
}

bool accessPathWithin(const std::string& path, const std::string& root) {
    if (root.empty() || path.empty()) return false;
    if (root == "/") return true;
    // The separator check keeps a sibling from passing as a child: with root "/data", "/data/x"
    // passes but "/data2" does not.
    return path == root || (path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
                            path[root.size()] == '/');
}

// The files of the node's user store: the store, its lock and temporary copies, and the first
// administrator password.
bool accessIsUserStoreFile(const std::string& path) {
    fs::path p(path);
    std::string home = accessResolvedPath(Util::HOME_DIR);
    if (p.parent_path().string() != home) return false;
    std::string name = p.filename().string();
    return name.rfind("node_users", 0) == 0 || name.rfind("node_admin_password", 0) == 0;
}

std::vector<std::string> accessServedFolders() {
    std::vector<std::string> roots{dataDirectory()};
    for (const std::string& v : dataVolumes()) roots.push_back(v);
    ConstantSP persistence = DerevoDOLib::getDynamicConfig("persistenceDir");
    if (!persistence.isNull() && persistence->isScalar() && !persistence->getString().empty())
        roots.push_back(persistence->getString());
    for (std::string& r : roots) r = accessResolvedPath(r);
    return roots;
}

}  // namespace

void checkFileAccess(Heap* heap, const std::string& path, const char* function) {
    if (actsAsAdmin(heap)) return;
    std::string resolved = accessResolvedPath(path);
    bool allowed = !resolved.empty() && !accessIsUserStoreFile(resolved);
    if (allowed) {
        allowed = false;
        // The folders are read again on each call, so a changed persistenceDir applies to the next
        // check.
        for (const std::string& root : accessServedFolders())
            if (accessPathWithin(resolved, root)) allowed = true;
    }
    if (!allowed)
        throw RuntimeException(std::string(function) + "(): the user '" + actingUser(heap) + "' can't reach '" +
                               path + "': only the administrator reaches files outside the node's data folders.");
}

}  // namespace qrn::dfs
