// Folder walks whose failures are errors. libstdc++'s directory iterators build
// each entry inside a noexcept step, so an allocation refused there ends the
// process; std::filesystem::remove_all walks with them. These list a folder by
// readdir and allocate only where a failure can be thrown.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace qrn::files {

// A folder's entry as lstat sees it: a link is a link, whatever it points to.
struct FolderEntry {
    enum Kind : unsigned char { File, Folder, Link, Other };
    std::string name;
    Kind kind = Other;
    bool isFolder() const { return kind == Folder; }
    bool isLink() const { return kind == Link; }
};

// The entries of a folder, "." and ".." left out, in no order. An absent folder
// (or a path that is not one) lists nothing; a failed allocation raises
// MemoryException ("Out of memory"); any other failure IOException
// "Cannot list <dir>: <reason>".
std::vector<FolderEntry> listFolder(const std::string& dir);

// Every entry below dir, a folder before what it holds, with its path. Links to
// folders are entered only with followLinks. Failures as listFolder's.
void walkTree(const std::string& dir, const std::function<void(const std::string& path, const FolderEntry&)>& visit,
              bool followLinks = false);

// Removes a file, a link (not what it points to) or a folder with all it holds;
// an absent path is no error. A failure raises IOException "Cannot remove <path>:
// <reason>", or MemoryException.
void removeTree(const std::string& path);

// removeTree for a road that already has its answer (an undo before a rethrow,
// the cleanup after a change is published): false if anything stays, which the
// next sweep of leftovers takes.
bool removeTreeIfCan(const std::string& path) noexcept;

}  // namespace qrn::files
