// Which files a login may reach. The administrator (and the process's own sessions) reach every
// file the process can; any other login of a node only those under the folders the node serves:
// the data directory, its volumes and the persistence directory. The node's user store and first
// password file are never among them.
#pragma once

#include <string>

namespace qrn {

class Heap;

namespace dfs {

// Throws, naming the function and the path, when the user the heap's code runs as may not reach
// the path (a file, or a folder read or written whole).
void checkFileAccess(Heap* heap, const std::string& path, const char* function);

}  // namespace dfs
}  // namespace qrn
