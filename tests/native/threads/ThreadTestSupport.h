// What the threaded tests share: the node this process serves (started once),
// thread and memory counts of the process, waits with a deadline, and appends
// of (src, seq) rows from native threads.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "../LoopbackPort.h"
#include "DerevoDOLib.h"
#include "Session.h"
#include "Table.h"

namespace qrn::threadtest {

// Starts the runtime once per process as a node on a free loopback port, with
// a fresh home (its user file: admin / "pw") and persistence directory.
void startNode();
int nodePort();
const std::string& persistenceRoot();
// "xdb(...)" of the node, as script text.
std::string nodeHandle();

// Makes `home` a node home whose user admin has password "pw", hashed with one
// round: logins in loops of thousands then cost nothing.
void writeCheapUserFile(const std::string& home);
std::string freshDirectory(const std::string& prefix);

int threadCount();
long long residentBytes();
// The address space: a thread that ended unjoined keeps its stack mapped.
long long virtualBytes();
// Thread stacks mapped now (a guard page and the stack above it, of the default size): those of threads
// alive, of threads that ended unjoined, and the few the C library keeps for reuse.
int mappedThreadStacks();

bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(60));

class Script {
public:
    Script() : session_(DerevoDOLib::createSession()) {}
    ConstantSP run(const std::string& text) { return DerevoDOLib::runScript(session_, text); }
    long long count(const std::string& text) { return run(text)->getLong(); }

private:
    SessionSP session_;
};

// Appends `appends` batches of 1 to 3 rows (src, seq) to the table, seq
// counting from 0 for this src; answers the rows appended.
long long appendRows(const ConstantSP& table, int src, int appends);
// The (src, seq) columns of a table as read now, checked to hold each src's
// seqs 0, 1, 2 ... in order, each once; answers the rows.
long long checkEverySourceInOrder(Script& s, const std::string& table, int sources);

}  // namespace qrn::threadtest
