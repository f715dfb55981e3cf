/*
 * Lists, walks and removes folder trees with POSIX calls, turning each failing errno into a thrown
 * exception through fail. listFolder is the base: opendir and readdir supply the names, and the
 * kind comes from d_type or, when the file system leaves it unknown, from fstatat without
 * following links. walkTree and removeTree recurse on listFolder's finished vector, so each
 * directory handle is closed before the descent.
 */
#include "Folders.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "Exceptions.h"

namespace qrn::files {

namespace {

// ENOMEM becomes MemoryException rather than IOException, so a refused allocation is told apart
// from a file system failure.
[[noreturn]] void fail(const char* what, const std::string& path, int error) {
    if (error == ENOMEM) throw MemoryException();
    throw IOException(std::string(what) + " " + path + ": " + std::strerror(error));
}

// Closes its DIR when it leaves scope, also when fail throws mid-listing; copying is deleted so
// one handle is never closed twice.
class Folder {
public:
    explicit Folder(DIR* d) : d_(d) {}
    ~Folder() {
        if (d_) ::closedir(d_);
    }
    Folder(const Folder&) = delete;
    Folder& operator=(const Folder&) = delete;
    DIR* get() const { return d_; }

private:
    DIR* d_;
};

FolderEntry::Kind kindOfMode(mode_t mode) {
    if (S_ISDIR(mode)) return FolderEntry::Folder;
    if (S_ISLNK(mode)) return FolderEntry::Link;
    if (S_ISREG(mode)) return FolderEntry::File;
    return FolderEntry::Other;
}

FolderEntry::Kind kindOf(DIR* d, const dirent* e) {
    switch (e->d_type) {
        case DT_DIR: return FolderEntry::Folder;
        case DT_LNK: return FolderEntry::Link;
        case DT_REG: return FolderEntry::File;
        case DT_UNKNOWN: break;
        default: return FolderEntry::Other;
    }
    // Some file systems leave the kind to a stat.
    struct stat st {};
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return FolderEntry::Other;
    return kindOfMode(st.st_mode);
}

bool isFolderAt(const std::string& path, bool followLinks) {
    struct stat st {};
    int r = followLinks ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
    return r == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::vector<FolderEntry> listFolder(const std::string& dir) {
    std::vector<FolderEntry> out;
    Folder d(::opendir(dir.c_str()));
    if (!d.get()) {
        if (errno == ENOENT || errno == ENOTDIR) return out;
        fail("Cannot list", dir, errno);
    }
    while (true) {
        // readdir returns null both at the end and on error, so errno is cleared first to tell the
        // two apart.
        errno = 0;
        const dirent* e = ::readdir(d.get());
        if (!e) {
            if (errno != 0) fail("Cannot list", dir, errno);
            return out;
        }
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        FolderEntry::Kind kind = kindOf(d.get(), e);
        out.push_back(FolderEntry{e->d_name, kind});
    }
}

void walkTree(const std::string& dir, const std::function<void(const std::string&, const FolderEntry&)>& visit,
              bool followLinks) {
    for (const FolderEntry& e : listFolder(dir)) {
        std::string path = dir + "/" + e.name;
        visit(path, e);
        // A link is entered only with followLinks and when stat through it finds a folder; a
        // dangling link is visited but not entered.
        if (e.isFolder() || (followLinks && e.isLink() && isFolderAt(path, true))) walkTree(path, visit, followLinks);
    }
}

void removeTree(const std::string& path) {
    struct stat st {};
    // lstat reports on a link itself, so the link is unlinked and its target is left alone; a path
    // already gone is no error.
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return;
        fail("Cannot remove", path, errno);
    }
    if (!S_ISDIR(st.st_mode)) {
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) fail("Cannot remove", path, errno);
        return;
    }
    for (const FolderEntry& e : listFolder(path)) removeTree(path + "/" + e.name);
    if (::rmdir(path.c_str()) != 0 && errno != ENOENT) fail("Cannot remove", path, errno);
}

bool removeTreeIfCan(const std::string& path) noexcept {
    try {
        removeTree(path);
        return true;
    } catch (...) {
        return false;
    }
}

}  // namespace qrn::files
