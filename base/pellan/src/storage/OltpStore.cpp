// The OLTP store on SQLite: one store file per directory, a catalog table of
// the engine schemas of its tables, one SQLite connection per Connection.
#include <sys/stat.h>

#include <chrono>
#include <climits>
#include <cstring>
#include <filesystem>
#include <sstream>

#include "Concurrent.h"
#include "DerevoDOLib.h"
#include "Exceptions.h"
#include "OltpInternal.h"
#include "ScalarUtil.h"
#include "Session.h"
#include "SystemUtil.h"
#include "Util.h"

namespace qrn::oltp {

using Util::packDecimalType;
using Util::unpackTypeCode;
using Util::unpackTypeScale;

namespace {

// The catalog lives in the same store file as the tables, so its rows change in the same
// transaction as the tables they describe.
constexpr const char* kCatalog = "__pellan_tables";
// A call waits this long on another connection's lock before SQLite returns busy, which becomes
// throwBusy.
constexpr int kBusyTimeoutMs = 10000;

// Milliseconds of a monotonic clock: a host clock set back must not stop the checkpoints.
long long nowMillis() { return Util::getMonotonicTime(); }

// Each embedded double quote is doubled, so any name is read as one identifier: a"b becomes
// "a""b".
std::string quoted(const std::string& name) {
    std::string out = "\"";
    for (char c : name) {
        if (c == '"') out += '"';
        out += c;
    }
    return out + "\"";
}

// The column's storage class in the store file.
const char* storageClass(int packed) {
    // The decimal scale packed into the code is ignored here; the default INT class covers bool,
    // the integer, temporal, DECIMAL32 and DECIMAL64 types.
    switch (unpackTypeCode(packed)) {
        case DT_FLOAT: case DT_DOUBLE: return "REAL";
        case DT_STRING: case DT_SYMBOL: return "TEXT";
        case DT_BLOB: case DT_UUID: case DT_IPADDR: case DT_INT128: case DT_DECIMAL128: return "BLOB";
        default: return "INT";
    }
}

bool supportedType(int type) {
    switch (type) {
        case DT_BOOL: case DT_CHAR: case DT_SHORT: case DT_INT: case DT_LONG:
        case DT_DATE: case DT_MONTH: case DT_TIME: case DT_MINUTE: case DT_SECOND: case DT_DATETIME:
        case DT_TIMESTAMP: case DT_NANOTIME: case DT_NANOTIMESTAMP: case DT_DATEHOUR:
        case DT_FLOAT: case DT_DOUBLE: case DT_STRING: case DT_SYMBOL: case DT_BLOB:
        case DT_UUID: case DT_IPADDR: case DT_INT128:
        case DT_DECIMAL32: case DT_DECIMAL64: case DT_DECIMAL128:
            return true;
        default: return false;
    }
}

std::string joinNames(const std::vector<std::string>& names) {
    std::string out;
    // The 0x1f separator lets names hold commas or spaces: {"a", "b"} becomes "a\x1fb", and
    // splitNames reverses it.
    for (size_t i = 0; i < names.size(); ++i) out += (i ? "\x1f" : "") + names[i];
    return out;
}

std::vector<std::string> splitNames(const std::string& text) {
    std::vector<std::string> out;
    // Empty text yields no names rather than one empty name, so a table without a key reads back
    // with an empty key list.
    if (text.empty()) return out;
    size_t start = 0;
    while (true) {
        size_t end = text.find('\x1f', start);
        out.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return out;
}

std::string columnText(sqlite3_stmt* stmt, int col) {
    const unsigned char* p = sqlite3_column_text(stmt, col);
    // The byte count is used rather than a terminating zero, so text with embedded zero bytes is
    // kept whole; an SQL NULL gives an empty string.
    return p ? std::string(reinterpret_cast<const char*>(p), sqlite3_column_bytes(stmt, col)) : std::string();
}

// Resets and unbinds a cached statement at scope exit, including when an exception leaves early,
// so the next prepare() hands it out clean; the statement stays in the cache.
class Finalizer {
public:
    explicit Finalizer(sqlite3_stmt* s) : s_(s) {}
    ~Finalizer() { sqlite3_reset(s_); sqlite3_clear_bindings(s_); }

private:
    sqlite3_stmt* s_;
};

sqlite3* openStore(const StoreShared& store) {
    // A read-only open never creates the file. SQLite's own per-connection mutex is turned off;
    // the Connection methods shown hold ConnectionState::mutex around their use of the handle.
    int flags = store.option.readOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(store.file.c_str(), &db, flags | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        // A failed open may still return a handle that carries the message; it must be closed
        // either way.
        std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
        sqlite3_close(db);
        throw IOException("Cannot open the OLTP store at " + store.path + ": " + msg);
    }
    sqlite3_busy_timeout(db, kBusyTimeoutMs);
    // Extended result codes are enabled, so every check below masks with 0xFF to get the primary
    // code.
    sqlite3_extended_result_codes(db, 1);
    return db;
}

void execOn(sqlite3* db, const std::string& sql) {
    char* err = nullptr;
    int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err);
    if (rc == SQLITE_OK) return;
    std::string msg = err ? err : sqlite3_errstr(rc);
    sqlite3_free(err);
    // Busy and locked are turned into the single busy error.
    if ((rc & 0xFF) == SQLITE_BUSY || (rc & 0xFF) == SQLITE_LOCKED) throwBusy();
    throw IOException("OLTP store: " + msg);
}

// Settings of a connection that follow the store's options.
void configure(sqlite3* db, const DBOption& o) {
    // The journal mode is stored in the file itself and a read-only connection cannot change it,
    // so only synchronous is set then.
    if (!o.readOnly) execOn(db, o.enableWAL ? "PRAGMA journal_mode=WAL" : "PRAGMA journal_mode=DELETE");
    execOn(db, o.syncOnTxnCommit ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=NORMAL");
    if (o.enableWAL) {
        if (!o.enableCheckpoint) {
            // Zero turns automatic checkpoints off; afterCommit also returns early in this case.
            sqlite3_wal_autocheckpoint(db, 0);
        } else {
            int pageSize = 4096;
            sqlite3_stmt* s = nullptr;
            if (sqlite3_prepare_v2(db, "PRAGMA page_size", -1, &s, nullptr) == SQLITE_OK && sqlite3_step(s) == SQLITE_ROW)
                pageSize = sqlite3_column_int(s, 0);
            sqlite3_finalize(s);
            // The threshold in megabytes becomes a page count. For example, 64 with 4096-byte
            // pages gives 64 * 1048576 / 4096 = 16384 pages, clamped to [1, INT_MAX].
            unsigned long long pages = o.checkpointThreshold * 1024ULL * 1024ULL / static_cast<unsigned>(pageSize);
            sqlite3_wal_autocheckpoint(db, static_cast<int>(std::min<unsigned long long>(std::max(pages, 1ULL), INT_MAX)));
        }
    }
}

}  // namespace

void throwBusy() { throw IOException("The OLTP store is busy."); }

// ---------------------------------------------------------------- DB

DB::DB(const std::string& path, const DBOption& option) : shared_(std::make_shared<StoreShared>()) {
    namespace fs = std::filesystem;
    shared_->path = path;
    shared_->file = (fs::path(path) / "store.db").string();
    shared_->option = option;
    // The first checkpoint interval counts from when the store is opened.
    shared_->lastCheckpoint = nowMillis();
    std::error_code ec;
    if (option.readOnly) {
        // A read-only store must already exist; nothing is opened here, because each Connection
        // opens its own handle.
        if (!fs::exists(shared_->file, ec)) throw IOException("The OLTP store at " + path + " does not exist.");
        return;
    }
    fs::create_directories(path, ec);
    if (ec) throw IOException("Cannot create the OLTP store directory " + path + ": " + ec.message());
    // This short-lived handle creates the file, sets the persistent journal mode and creates the
    // catalog, then closes.
    sqlite3* db = openStore(*shared_);
    try {
        configure(db, option);
        execOn(db, std::string("CREATE TABLE IF NOT EXISTS ") + kCatalog +
                       " (name TEXT PRIMARY KEY, seq INTEGER, columns TEXT, types TEXT, pkey TEXT)");
    } catch (...) {
        // The handle is closed before the error is rethrown, so it does not leak.
        sqlite3_close(db);
        throw;
    }
    sqlite3_close(db);
}

DB::~DB() = default;

const std::string& DB::getPath() const { return shared_->path; }
const DBOption& DB::getOption() const { return shared_->option; }

// ---------------------------------------------------------------- connection state

ConnectionState::~ConnectionState() {
    // Cached statements are finalized before the close; close_v2 would otherwise defer the close
    // until they are.
    for (auto& [sql, stmt] : statements) sqlite3_finalize(stmt);
    if (db) {
        // An explicit transaction still open is rolled back so that its lock is released.
        if (explicitTxn) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
        sqlite3_close_v2(db);
    }
}

sqlite3_stmt* ConnectionState::prepare(const std::string& sql) {
    auto it = statements.find(sql);
    if (it != statements.end()) return it->second;
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v3(db, sql.c_str(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
    if (rc != SQLITE_OK) fail(rc);
    // Statements of scans with many shapes stay bounded.
    if (statements.size() > 256) {
        for (auto& [text, s] : statements) sqlite3_finalize(s);
        statements.clear();
    }
    statements.emplace(sql, stmt);
    return stmt;
}

void ConnectionState::exec(const std::string& sql) {
    int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) fail(rc);
}

void ConnectionState::fail(int rc, const std::string& context) {
    int primary = rc & 0xFF;
    // Busy and locked map to the busy error, and read-only to its own message, before the handle's
    // message is read.
    if (primary == SQLITE_BUSY || primary == SQLITE_LOCKED) throwBusy();
    if (primary == SQLITE_READONLY) throw IOException("The OLTP store is read-only.");
    std::string msg = sqlite3_errmsg(db);
    // A disk's error is named with the store it struck.
    int error = sqlite3_system_errno(db);
    // For disk-level failures with an OS error, the store file and the OS text are appended to
    // SQLite's message.
    if ((primary == SQLITE_IOERR || primary == SQLITE_CORRUPT || primary == SQLITE_FULL || primary == SQLITE_CANTOPEN) &&
        error != 0 && store)
        msg += " (" + store->file + ": " + std::strerror(error) + ")";
    throw IOException(context.empty() ? "OLTP store: " + msg : context + ": " + msg);
}

const TableSchema* ConnectionState::schema(const std::string& name, bool reload) {
    auto it = schemas.find(name);
    // The cached schema is used unless reload is set; reload always reads the catalog row.
    if (it != schemas.end() && !reload) return &it->second;
    sqlite3_stmt* s = prepare(std::string("SELECT columns, types, pkey FROM ") + kCatalog + " WHERE name = ?");
    Finalizer f(s);
    sqlite3_bind_text(s, 1, name.data(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
    int rc = sqlite3_step(s);
    if (rc == SQLITE_DONE) {
        // A stale cache entry is dropped when the catalog no longer has the name, so a dropped
        // table stops resolving.
        schemas.erase(name);
        return nullptr;
    }
    if (rc != SQLITE_ROW) fail(rc);
    TableSchema t;
    t.name = name;
    t.columns = splitNames(columnText(s, 0));
    std::istringstream types(columnText(s, 1));
    // Types are stored as space-separated decimal codes, as createTable writes them; parsing stops
    // when the stream fails.
    for (int code; types >> code;) t.types.push_back(code);
    t.primaryKey = splitNames(columnText(s, 2));
    // The returned pointer stays valid until the entry is erased or the cache is cleared.
    return &(schemas[name] = std::move(t));
}

const TableSchema* ConnectionState::currentSchema(const std::string& name) {
    long long version = dataVersion();
    // data_version moves only when other connections commit, and writeGeneration covers this
    // connection's own writes. If either differs, the cache is dropped: for example, if another
    // connection drops T and data_version goes from 3 to 4, schema("T") rereads the catalog and
    // returns null.
    if (version != schemasVersion || writeGeneration != schemasGeneration) {
        schemas.clear();
        schemasVersion = version;
        schemasGeneration = writeGeneration;
    }
    return schema(name);
}

std::vector<std::string> ConnectionState::tableNames() {
    // seq grows with each createTable, so names come back in creation order.
    sqlite3_stmt* s = prepare(std::string("SELECT name FROM ") + kCatalog + " ORDER BY seq");
    Finalizer f(s);
    std::vector<std::string> out;
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) out.push_back(columnText(s, 0));
    if (rc != SQLITE_DONE) fail(rc);
    return out;
}

long long ConnectionState::dataVersion() {
    sqlite3_stmt* s = prepare("PRAGMA data_version");
    Finalizer f(s);
    int rc = sqlite3_step(s);
    if (rc != SQLITE_ROW) fail(rc);
    return sqlite3_column_int64(s, 0);
}

void ConnectionState::afterCommit() {
    const DBOption& o = store->option;
    if (!o.enableWAL || !o.enableCheckpoint) return;
    long long now = nowMillis();
    long long last = store->lastCheckpoint.load();
    // The interval is in seconds and is clamped before the multiplication by 1000 so that it
    // cannot overflow. With an interval of 60, a checkpoint made 59,000 ms ago means no checkpoint
    // now; after 61,000 ms one is attempted.
    if (now - last <= static_cast<long long>(std::min<unsigned long long>(o.checkpointInterval, LLONG_MAX / 1000)) * 1000)
        return;
    // All connections share StoreShared, so when several find the interval passed, only the one
    // whose exchange succeeds runs the checkpoint.
    if (!store->lastCheckpoint.compare_exchange_strong(last, now)) return;
    // A passive checkpoint waits for no reader; what it cannot fold now goes next time.
    sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
}

// ---------------------------------------------------------------- write scope

WriteScope::WriteScope(ConnectionState& s) : s_(s) { s_.exec("SAVEPOINT pellan_write"); }

WriteScope::~WriteScope() {
    // The generation is bumped whether the write succeeded or not, so tables reread their rows
    // after any write attempt.
    ++s_.writeGeneration;
    if (done_) return;
    // ROLLBACK TO undoes the changes but keeps the savepoint, and RELEASE then removes it. Results
    // are ignored because this may run while an exception unwinds.
    sqlite3_exec(s_.db, "ROLLBACK TO pellan_write", nullptr, nullptr, nullptr);
    sqlite3_exec(s_.db, "RELEASE pellan_write", nullptr, nullptr, nullptr);
}

void WriteScope::commit() {
    s_.exec("RELEASE pellan_write");
    done_ = true;
    // Inside an explicit transaction nothing is committed yet, so the checkpoint waits for
    // Connection::commit.
    if (!s_.explicitTxn) s_.afterCommit();
}

// ---------------------------------------------------------------- connection

Connection::Connection(DB& db) : state_(std::make_shared<ConnectionState>()) {
    // Each Connection has its own SQLite handle on the shared file, while sharing the StoreShared
    // that coordinates checkpoints.
    state_->store = db.shared();
    state_->db = openStore(*state_->store);
    configure(state_->db, state_->store->option);
    session_ = DerevoDOLib::createSession();
    session_->setSelfLink(session_.get());
    // The resolver captures the state weakly so the session does not keep it alive; once the state
    // is gone, names resolve to nothing.
    std::weak_ptr<ConnectionState> weak = state_;
    session_->setNameResolver([weak](const std::string& name) -> ConstantSP {
        std::shared_ptr<ConnectionState> s = weak.lock();
        // Names that cannot be variables skip the catalog query.
        if (!s || !Util::isVariableCandidate(name)) return ConstantSP();
        std::lock_guard<qrn::Mutex> lock(s->mutex);
        const TableSchema* schema = s->currentSchema(name);
        if (!schema) return ConstantSP();
        // Each lookup builds a new table over a copy of the schema, sharing this connection's
        // state.
        return new OltpTable(s, *schema);
    });
}

Connection::~Connection() {
    // The resolver is cleared so the session stops calling back into a connection being destroyed.
    if (!session_.isNull()) session_->setNameResolver(nullptr);
}

SessionSP Connection::getCurrentSession() const { return session_; }

void Connection::beginTransaction() {
    std::lock_guard<qrn::Mutex> lock(state_->mutex);
    // Transactions do not nest; a second begin throws rather than starting a savepoint.
    if (state_->explicitTxn) throw RuntimeException("A transaction is already active.");
    // Taking the write lock at the start keeps a transaction from failing
    // later on a snapshot another writer made stale.
    state_->exec(state_->store->option.readOnly ? "BEGIN" : "BEGIN IMMEDIATE");
    state_->explicitTxn = true;
}

void Connection::commit() {
    std::lock_guard<qrn::Mutex> lock(state_->mutex);
    if (!state_->explicitTxn) throw RuntimeException("There is no active transaction.");
    state_->exec("COMMIT");
    state_->explicitTxn = false;
    // The bump makes tables and the schema cache check the store again after the commit.
    ++state_->writeGeneration;
    state_->afterCommit();
}

void Connection::rollback() {
    std::lock_guard<qrn::Mutex> lock(state_->mutex);
    if (!state_->explicitTxn) throw RuntimeException("There is no active transaction.");
    state_->exec("ROLLBACK");
    state_->explicitTxn = false;
    ++state_->writeGeneration;
    // Tables created or dropped inside the rolled-back transaction are undone, and schema()
    // without reload would still serve them from the cache.
    state_->schemas.clear();
}

bool Connection::isInActiveTransactionContext() {
    std::lock_guard<qrn::Mutex> lock(state_->mutex);
    return state_->explicitTxn;
}

void Connection::createTable(const std::string& name, const std::vector<ColumnDesc>& columns,
                             const std::vector<std::string>& primaryKey,
                             const std::vector<std::pair<bool, std::vector<std::string>>>& secondary) {
    std::lock_guard<qrn::Mutex> lock(state_->mutex);
    if (!Util::isVariableCandidate(name)) throw RuntimeException("'" + name + "' is not a valid table name.");
    if (columns.empty()) throw RuntimeException("Table '" + name + "' needs at least one column.");
    TableSchema t;
    t.name = name;
    std::string ddl = "CREATE TABLE " + quoted(name) + " (";
    for (size_t i = 0; i < columns.size(); ++i) {
        const ColumnDesc& c = columns[i];
        if (!supportedType(c.type))
            throw RuntimeException("Unsupported column type " + Util::getDataTypeString(c.type) + " for an OLTP table.");
        if (c.name.empty()) throw RuntimeException("A column of table '" + name + "' has no name.");
        int packed = c.type;
        if (c.type == DT_DECIMAL32 || c.type == DT_DECIMAL64 || c.type == DT_DECIMAL128) {
            int maxScale = c.type == DT_DECIMAL32 ? 9 : c.type == DT_DECIMAL64 ? 18 : 38;
            // Accepted scales are 0 to 9 for DECIMAL32, 0 to 18 for DECIMAL64 and 0 to 38 for
            // DECIMAL128; the decimal type and its scale are then packed into one code.
            if (c.scale == INT_MIN || c.scale < 0 || c.scale > maxScale)
                throw RuntimeException("Column '" + c.name + "' of type " + Util::getDataTypeString(c.type) +
                                       " needs a scale in [0, " + std::to_string(maxScale) + "].");
            packed = packDecimalType(c.type, c.scale);
        }
        t.columns.push_back(c.name);
        t.types.push_back(packed);
        bool key = std::find(primaryKey.begin(), primaryKey.end(), c.name) != primaryKey.end();
        // Key columns are declared NOT NULL. For example, columns id INT and v DOUBLE with key id
        // give: CREATE TABLE "t" ("id" INT NOT NULL, "v" REAL, PRIMARY KEY ("id")).
        ddl += (i ? ", " : "") + quoted(c.name) + " " + storageClass(packed) + (key ? " NOT NULL" : "");
    }
    // A key or index column must be one of the declared columns, or the call throws.
    auto known = [&](const std::string& col) {
        if (std::find(t.columns.begin(), t.columns.end(), col) == t.columns.end())
            throw RuntimeException("Table '" + name + "' has no column '" + col + "'.");
    };
    if (!primaryKey.empty()) {
        ddl += ", PRIMARY KEY (";
        for (size_t i = 0; i < primaryKey.size(); ++i) known(primaryKey[i]), ddl += (i ? ", " : "") + quoted(primaryKey[i]);
        ddl += ")";
    }
    ddl += ")";
    t.primaryKey = primaryKey;

    // The existence check, the table, its indexes and the catalog row share one savepoint, so a
    // throw at any step undoes them all through the destructor.
    WriteScope write(*state_);
    if (schemaExists(name)) throw RuntimeException("Table '" + name + "' already exists.");
    state_->exec(ddl);
    for (size_t k = 0; k < secondary.size(); ++k) {
        const auto& [unique, cols] = secondary[k];
        if (cols.empty()) throw RuntimeException("An index of table '" + name + "' has no column.");
        std::string idx = std::string(unique ? "CREATE UNIQUE INDEX " : "CREATE INDEX ") +
                          quoted("__" + name + "_" + std::to_string(k)) + " ON " + quoted(name) + " (";
        for (size_t i = 0; i < cols.size(); ++i) known(cols[i]), idx += (i ? ", " : "") + quoted(cols[i]);
        state_->exec(idx + ")");
    }
    std::string types;
    for (int code : t.types) types += std::to_string(code) + " ";
    sqlite3_stmt* s = state_->prepare(std::string("INSERT INTO ") + kCatalog +
                                      " VALUES (?, (SELECT COALESCE(MAX(seq), 0) + 1 FROM " + kCatalog + "), ?, ?, ?)");
    Finalizer f(s);
    std::string cols = joinNames(t.columns), pkey = joinNames(primaryKey);
    sqlite3_bind_text(s, 1, name.data(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(s, 2, cols.data(), static_cast<int>(cols.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(s, 3, types.data(), static_cast<int>(types.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(s, 4, pkey.data(), static_cast<int>(pkey.size()), SQLITE_TRANSIENT);
    int rc = sqlite3_step(s);
    if (rc != SQLITE_DONE) state_->fail(rc);
    write.commit();
    // The cache is updated only after the commit succeeds.
    state_->schemas[name] = std::move(t);
}

// reload forces a catalog read instead of trusting the cache.
bool Connection::schemaExists(const std::string& name) { return state_->schema(name, true) != nullptr; }

void Connection::dropTable(const std::string& name) {
    std::lock_guard<qrn::Mutex> lock(state_->mutex);
    WriteScope write(*state_);
    if (!schemaExists(name)) throw RuntimeException("Table '" + name + "' does not exist.");
    // Statements over the dropped table must not outlive it.
    for (auto& [text, stmt] : state_->statements) sqlite3_finalize(stmt);
    state_->statements.clear();
    state_->exec("DROP TABLE " + quoted(name));
    {
        sqlite3_stmt* s = state_->prepare(std::string("DELETE FROM ") + kCatalog + " WHERE name = ?");
        Finalizer f(s);
        sqlite3_bind_text(s, 1, name.data(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
        int rc = sqlite3_step(s);
        if (rc != SQLITE_DONE) state_->fail(rc);
    }
    write.commit();
    state_->schemas.erase(name);
}

std::vector<std::string> Connection::listAllTable() {
    std::lock_guard<qrn::Mutex> lock(state_->mutex);
    return state_->tableNames();
}

// Scripts run in this connection's session, where the resolver turns store table names into
// tables.
ConstantSP Connection::execute(const std::string& script) { return DerevoDOLib::runScript(session_, script); }

}  // namespace qrn::oltp
