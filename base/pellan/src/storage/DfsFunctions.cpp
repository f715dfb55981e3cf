// Built-ins of the partitioned databases and of the catalogs over them.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <mutex>
#include <mutex>
#include <shared_mutex>
#include <sstream>
#include <unordered_map>

#include "Concurrent.h"
#include "../functions/FunctionSupport.h"
#include "../functions/Registry.h"
#include "AnyVector.h"
#include "ContainerUtil.h"
#include "DfsInternal.h"
#include "Exceptions.h"
#include "Expression.h"
#include "Heap.h"
#include "OperatorImp.h"
#include "Scalar.h"
#include "ScalarUtil.h"
#include "Session.h"
#include "SystemUtil.h"
#include "VectorUtil.h"

namespace qrn::dfs {

namespace fs = std::filesystem;
using builtin::Args;
using builtin::Call;
using builtin::fail;
using builtin::Family;
using builtin::Kind;

namespace {

// An argument left out: empty, or the void value (NULL, Python's None).
bool isVoid(const ConstantSP& v) { return v.isNull() || v->getType() == DT_VOID; }

// Accepts only a scalar STRING or SYMBOL. A null argument, a vector or any other type fails with
// "<what> must be a string". An empty string passes and is returned as is.
std::string text(const ConstantSP& v, const char* fn, const char* what) {
    if (v.isNull() || !v->isScalar() || (v->getType() != DT_STRING && v->getType() != DT_SYMBOL))
        fail(fn, std::string(what) + " must be a string");
    return v->getString();
}

// A scalar gives a one-element list and a STRING or SYMBOL vector gives its elements in order, so
// an empty vector yields an empty list. Other types, and null, fail.
std::vector<std::string> texts(const ConstantSP& v, const char* fn, const char* what) {
    if (v.isNull() || (v->getType() != DT_STRING && v->getType() != DT_SYMBOL)) fail(fn, std::string(what) + " must be strings");
    std::vector<std::string> out;
    if (v->isScalar()) out.push_back(v->getString());
    else
        for (INDEX i = 0; i < v->size(); ++i) out.push_back(v->getString(i));
    return out;
}

// Refuses anything that is not a SystemHandle, and also a handle whose database path is empty.
// databaseFn returns such a handle for an empty path; it carries only a domain.
const SystemHandle* handleOf(const ConstantSP& v, const char* fn) {
    const auto* h = dynamic_cast<const SystemHandle*>(v.get());
    if (!h || h->getDatabasePath().empty()) fail(fn, "The first argument must be a database handle");
    return h;
}

// The vector starts at size 0 with room for every item, then each string is appended, keeping the
// input order.
ConstantSP dfsStringVector(const std::vector<std::string>& items) {
    VectorSP v = Util::createVector(DT_STRING, 0, static_cast<INDEX>(items.size()));
    for (const std::string& s : items) v->append(new String(s));
    return v;
}

// Matches the engine name exactly and case-sensitively. "olap", for example, is refused.
int engineCode(const std::string& engine, const char* fn) {
    if (engine == "OLAP") return STORAGE_OLAP;
    if (engine == "TSDB") return STORAGE_TSDB;
    if (engine == "PKEY") return STORAGE_PKEY;
    fail(fn, "The engine must be OLAP, TSDB or PKEY");
}

// The domain of one partitioning scheme; checks its shape.
SmartPointer<Domain> makeDomain(int type, const ConstantSP& scheme, int engine, const char* fn) {
    // Every scheme is checked here before any lock is taken or file written, so a malformed scheme
    // leaves nothing on disk.
    switch (type) {
        case PARTITION_VALUE:
            // A VALUE scheme may be any typed vector, but not a tuple (DT_ANY).
            if (!scheme->isVector() || scheme->getType() == DT_ANY)
                fail(fn, "A VALUE scheme must be a vector of values");
            break;
        case PARTITION_RANGE: {
            if (!scheme->isVector() || scheme->getType() == DT_ANY || scheme->size() < 2)
                fail(fn, "A RANGE scheme must be a vector of at least two ascending bounds");
            // Each adjacent pair is checked: equal string forms and descending pairs both fail.
            // For [1,5,5], i=2 fails because "5"=="5". For [1,5,3], it fails because 3<5.
            for (INDEX i = 1; i < scheme->size(); ++i)
                if (scheme->get(i - 1)->getString() == scheme->get(i)->getString() ||
                    OperatorImp::lt(nullptr, scheme->get(i), scheme->get(i - 1))->getBool())
                    fail(fn, "The bounds of a RANGE scheme must be strictly ascending");
            break;
        }
        case PARTITION_HASH: {
            // Only the bucket count, the second element read as a long, is range-checked here; the
            // first element is not inspected.
            if (!scheme->isVector() || scheme->size() != 2) fail(fn, "A HASH scheme must be [type, buckets]");
            long long buckets = scheme->get(1)->getLong();
            if (buckets <= 0 || buckets > 100000) fail(fn, "A HASH scheme needs between 1 and 100000 buckets");
            break;
        }
        case PARTITION_LIST:
            // A LIST scheme must be a non-empty tuple; its elements are not checked here.
            if (!scheme->isVector() || !Util::isAnyVectorType(scheme->getType()) || scheme->size() == 0)
                fail(fn, "A LIST scheme must be a tuple of value vectors");
            break;
        case PARTITION_COMPO: {
            if (!scheme->isVector() || scheme->size() < 2 || scheme->size() > 3)
                fail(fn, "A COMPO scheme must be a tuple of 2 or 3 database handles");
            // Unlike the other types, the COMPO domain is built over the scheme itself, and its
            // levels are filled from the handles.
            SmartPointer<Domain> d(new Domain(PARTITION_COMPO, scheme, engine));
            for (INDEX i = 0; i < scheme->size(); ++i) {
                const auto* h = dynamic_cast<const SystemHandle*>(scheme->get(i).get());
                // Each level must be a handle with a domain that is not itself COMPO, so nesting
                // is at most one deep. A handle with an empty path is accepted, which is how
                // database("",...) levels are used.
                if (!h || h->getDomain().isNull() || h->getDomain()->getPartitionType() == PARTITION_COMPO)
                    fail(fn, "A COMPO scheme must be a tuple of 2 or 3 database handles");
                d->levels.push_back(h->getDomain());
            }
            return d;
        }
        default: fail(fn, "Unsupported partition type " + std::to_string(type));
    }
    // VALUE, RANGE, HASH and LIST share this construction over scheme->getValue().
    return SmartPointer<Domain>(new Domain(type, scheme->getValue(), engine));
}

// readDatabase throws when nothing exists at url; the handle carries the stored domain.
ConstantSP handleFor(const std::string& url) {
    DatabaseMeta meta = readDatabase(url);
    return new SystemHandle(url, meta.domain);
}

// database(url) opens; database(path, partitionType, partitionScheme, [locations], [engine], [atomic]) creates.
ConstantSP databaseFn(Call& c) {
    // One argument opens. Two arguments are refused, and three to six create.
    std::string path = text(c[0], c.name, "The database path");
    if (c.size() == 1) return handleFor(path);
    if (c.size() < 3) c.fail("A new database needs a partition type and a partition scheme");
    // The partition type must be an integral scalar; a floating or string code fails.
    if (c[1].isNull() || !c[1]->isScalar() || Util::getCategory(c[1]->getType()) != INTEGRAL)
        c.fail("The partition type must be an integer");
    int type = c[1]->getInt();
    // locations is accepted only when void or an empty vector.
    if (c.size() > 3 && !isVoid(c[3]) && !(c[3]->isVector() && c[3]->size() == 0))
        c.fail("locations must be void on a single node");
    // Engine and atomic default to OLAP and TRANS when left out or void.
    std::string engine = c.size() > 4 && !isVoid(c[4]) ? text(c[4], c.name, "The engine") : "OLAP";
    std::string atomic = c.size() > 5 && !isVoid(c[5]) ? text(c[5], c.name, "atomic") : "TRANS";
    if (atomic != "TRANS" && atomic != "CHUNK") c.fail("atomic must be TRANS or CHUNK");
    SmartPointer<Domain> domain = makeDomain(type, c[2], engineCode(engine, c.name), c.name);
    // An empty path gives a handle with a domain but no database; makeDomain accepts it as a COMPO
    // level and handleOf refuses it.
    if (path.empty()) return new SystemHandle(std::string(), domain);
    // Held until return, so another thread of this process cannot create at the same path between
    // the exists check and writeDatabase.
    DatabaseLock lock(path);
    // A path names at most one database: an existing one is refused, not reopened.
    if (databaseExists(path)) throw RuntimeException("The database " + path + " already exists.");
    refuseSharedDatabaseFolder(path);
    DatabaseMeta meta;
    meta.domain = domain;
    meta.atomic = atomic;
    writeDatabase(path, meta);
    return new SystemHandle(path, domain);
}

// Argument slots shift with the kind. Partitioned: 0 handle, 1 schema, 2 name, 3 partitionColumns,
// 4 compress, 5 keys, 6 keepDuplicates. Dimension: 3 compress, 4 keys, 5 keepDuplicates.
ConstantSP createTable(Args& a, const char* fn, bool dimension) {
    size_t minArgs = dimension ? 3 : 4;
    if (a.size() < minArgs) fail(fn, "Too few arguments");
    const SystemHandle* h = handleOf(a[0], fn);
    std::string url = h->getDatabasePath();
    if (a[1].isNull() || !a[1]->isTable()) fail(fn, "The schema must be a table");
    auto* schema = static_cast<Table*>(a[1].get());
    std::string name = text(a[2], fn, "The table name");
    if (!Util::isVariableCandidate(name)) fail(fn, "The table name must be a valid name");
    size_t next = 3;
    std::vector<std::string> partitionColumns;
    if (!dimension) partitionColumns = texts(a[next++], fn, "The partitioning columns");
    ++next;  // compression methods: accepted, the chunk files are not compressed
    std::vector<std::string> keys;
    // Keys are optional here; whether they are required depends on the engine, checked below.
    if (a.size() > next && !isVoid(a[next])) keys = texts(a[next], fn, "The sort or key columns");
    ++next;
    std::string keep = a.size() > next && !isVoid(a[next]) ? text(a[next], fn, "keepDuplicates") : "ALL";
    if (keep != "ALL" && keep != "FIRST" && keep != "LAST") fail(fn, "keepDuplicates must be ALL, FIRST or LAST");

    DatabaseLock lock(url);
    // This read throws for a missing database before FileLock would make a lock file inside its
    // directory.
    DatabaseMeta db = readDatabase(url);
    FileLock metaLock(databaseDirectory(url) + "/.lock");
    // Read again under the file lock, so changes another process made before the lock was taken
    // are not overwritten.
    db = readDatabase(url);
    int engine = db.domain->getEngineType();
    TableManifest m;
    m.dimension = dimension;
    for (int c = 0; c < schema->columns(); ++c) {
        std::string col = schema->getColumnName(c);
        if (col.find_first_of("\t\n") != std::string::npos) fail(fn, "A column name holds a tab or a line break");
        DATA_TYPE t = schema->getColumnType(c);
        // Decimal types are packed with their scale (the column's extra parameter); every other
        // type keeps its plain type code.
        int packed = (t == DT_DECIMAL32 || t == DT_DECIMAL64 || t == DT_DECIMAL128)
                         ? Util::packDecimalType(t, schema->getColumnExtraParam(c))
                         : static_cast<int>(t);
        // A type of width 0 is refused unless it is STRING, SYMBOL or BLOB.
        if (Util::getTypeWidth(t) == 0 && t != DT_STRING && t != DT_SYMBOL && t != DT_BLOB)
            fail(fn, "Unsupported column type " + Util::getDataTypeString(t));
        m.columns.push_back(col);
        m.types.push_back(packed);
    }
    if (m.columns.empty()) fail(fn, "The schema has no column");
    // COMPO needs one partitioning column per level (two handles need two columns); any other
    // scheme needs exactly one. Dimension tables skip the check.
    size_t levels = db.domain->getPartitionType() == PARTITION_COMPO ? db.domain->levels.size() : 1;
    if (!dimension && partitionColumns.size() != levels)
        fail(fn, "The database has " + std::to_string(levels) + " partitioning level(s) but " +
                     std::to_string(partitionColumns.size()) + " partitioning column(s) were given");
    for (const std::string& c : partitionColumns)
        if (m.columnIndex(c) < 0) fail(fn, "The schema has no column " + c);
    for (const std::string& c : keys)
        if (m.columnIndex(c) < 0) fail(fn, "The schema has no column " + c);
    m.partitionColumns = partitionColumns;
    // TSDB takes the keys as sort columns plus keepDuplicates, and PKEY takes them as the primary
    // key. OLAP accepts both arguments and stores neither.
    if (engine == STORAGE_TSDB) {
        if (keys.empty()) fail(fn, "A table of a TSDB database needs sortColumns");
        m.sortColumns = keys;
        m.keepDuplicates = keep;
    } else if (engine == STORAGE_PKEY) {
        if (keys.empty()) fail(fn, "A table of a PKEY database needs a primaryKey");
        m.primaryKey = keys;
    }
    if (std::find(db.tables.begin(), db.tables.end(), name) != db.tables.end())
        throw RuntimeException("The table " + name + " already exists in database " + url + ".");
    // These run in order: the name must not be another database's folder, and the folder must not
    // hold rows; only then is a stale folder removed.
    refuseTableOverDatabase(url, name);
    std::string dir = tableDirectory(url, name);
    refuseUnlistedRows(url, name);
    removeDirectory(dir);  // a leftover of a creation that did not finish
    std::error_code ec;
    // The table's folder and manifest are written before database.meta lists the table. A crash
    // between the two leaves an unlisted folder, which a later creation of that name deals with.
    fs::create_directories(dir, ec);
    if (ec) throw IOException("Cannot create " + dir + ": " + ec.message());
    writeManifest(dir, m);
    db.tables.push_back(name);
    writeDatabase(url, db);
    return new DfsTable(url, name);
}

ConstantSP createPartitionedTableFn(Call& c) { return createTable(c.args, c.name, false); }
ConstantSP createDimensionTableFn(Call& c) { return createTable(c.args, c.name, true); }

// Accepts a handle with a path or a database path given as a string.
std::string urlOf(const ConstantSP& v, const char* fn) {
    if (auto* h = dynamic_cast<const SystemHandle*>(v.get())) {
        if (h->getDatabasePath().empty()) fail(fn, "The handle names no database");
        return h->getDatabasePath();
    }
    return text(v, fn, "The database");
}

// Takes no lock: it only checks that database.meta lists the table when called.
ConstantSP loadTableFn(Call& c) {
    std::string url = urlOf(c[0], c.name);
    std::string name = text(c[1], c.name, "The table name");
    DatabaseMeta db = readDatabase(url);
    if (std::find(db.tables.begin(), db.tables.end(), name) == db.tables.end())
        throw RuntimeException("The table " + name + " does not exist in database " + url + ".");
    return new DfsTable(url, name);
}

ConstantSP getTablesFn(Call& c) { return dfsStringVector(readDatabase(urlOf(c[0], c.name)).tables); }

ConstantSP dropTableFn(Call& c) {
    std::string url = urlOf(c[0], c.name);
    std::string name = text(c[1], c.name, "The table name");
    DatabaseLock lock(url);
    // This first read only makes a missing database throw before the lock file is made; the
    // listing used is the second read, under both locks.
    readDatabase(url);
    FileLock metaLock(databaseDirectory(url) + "/.lock");
    DatabaseMeta db = readDatabase(url);
    auto it = std::find(db.tables.begin(), db.tables.end(), name);
    if (it == db.tables.end()) throw RuntimeException("The table " + name + " does not exist in database " + url + ".");
    // The table's folder is url/name. A database at that folder or inside it would be removed with
    // it, so the drop is refused.
    std::string folder = url + "/" + name;
    if (std::string inner = databaseExists(folder) ? folder : databaseInside(folder); !inner.empty())
        throw RuntimeException("The table " + name + " of database " + url + " shares its folder with database " +
                               inner + ": drop that database first.");
    db.tables.erase(it);
    // The database forgets the table first: a crash then leaves only files to remove.
    writeDatabase(url, db);
    removeDirectory(tableDirectory(url, name));
    return Expression::void_;
}

// Confirms the table is listed, then truncateTable publishes an empty manifest for it.
ConstantSP truncateFn(Call& c) {
    std::string url = urlOf(c[0], c.name);
    std::string name = text(c[1], c.name, "The table name");
    DatabaseMeta db = readDatabase(url);
    if (std::find(db.tables.begin(), db.tables.end(), name) == db.tables.end())
        throw RuntimeException("The table " + name + " does not exist in database " + url + ".");
    truncateTable(url, name);
    return Expression::void_;
}

// Any RuntimeException from the check, such as a path that is not a database URL, answers false
// instead of failing.
ConstantSP existsDatabaseFn(Call& c) {
    std::string url = text(c[0], c.name, "The database path");
    try {
        return new Bool(databaseExists(url));
    } catch (const RuntimeException&) {
        return new Bool(false);
    }
}

// ---------------------------------------------------------------- catalogs
//
// <dataDir>/catalogs.meta lists the catalogs and, in creation order, their
// schemas; it is replaced whole by an atomic rename on every change.

struct SchemaEntry {
    // Written as one line "S<TAB>catalog<TAB>schema<TAB>url".
    std::string catalog, schema, url;
};

// Catalog names in creation order; each is written as "C<TAB>name".
struct Catalogs {
    std::vector<std::string> names;
    std::vector<SchemaEntry> schemas;
};

// A function-local static shared by both guards: writers take it exclusively and readers shared.
qrn::RWLock& catalogMutex() {
    static qrn::RWLock m;
    return m;
}

// Threads of this process, then other processes, one writer at a time.
class CatalogGuard {
public:
    // lock_ is declared before file_, so the in-process lock is taken first and released last.
    CatalogGuard() : lock_(catalogMutex()), file_(lockPath()) {}

private:
    static std::string lockPath() {
        std::error_code ec;
        // The data directory is made first so the lock file can be created in it.
        fs::create_directories(dataDirectory(), ec);
        return dataDirectory() + "/catalogs.lock";
    }
    std::unique_lock<qrn::RWLock> lock_;
    FileLock file_;
};

// A reader's: shared with other readers, and takeable by a login that may not write the data directory.
class CatalogReadGuard {
public:
    // Makes no directory and opens the lock file read-only.
    CatalogReadGuard() : lock_(catalogMutex()), file_(dataDirectory() + "/catalogs.lock", FileLock::Shared) {}

private:
    std::shared_lock<qrn::RWLock> lock_;
    FileLock file_;
};

std::string catalogFile() { return dataDirectory() + "/catalogs.meta"; }

// A missing file gives empty lists. Lines with an unknown tag or a wrong field count are skipped.
Catalogs readCatalogs() {
    Catalogs c;
    std::string bytes;
    if (!readFileIfPresent(catalogFile(), bytes)) return c;
    std::istringstream in(bytes);
    std::string line;
    while (std::getline(in, line)) {
        // This is why names holding a tab or a line break are refused before they are stored.
        std::vector<std::string> f = Util::split(line, '\t');
        if (f.size() == 2 && f[0] == "C") c.names.push_back(f[1]);
        else if (f.size() == 4 && f[0] == "S") c.schemas.push_back({f[1], f[2], f[3]});
    }
    return c;
}

// Rewrites the whole file each time, every catalog line first and then every schema line, through
// writeFileDurably.
void writeCatalogs(const Catalogs& c) {
    std::error_code ec;
    fs::create_directories(dataDirectory(), ec);
    std::string out;
    for (const std::string& n : c.names) out += "C\t" + n + "\n";
    for (const SchemaEntry& s : c.schemas) out += "S\t" + s.catalog + "\t" + s.schema + "\t" + s.url + "\n";
    writeFileDurably(catalogFile(), out);
}

bool hasCatalog(const Catalogs& c, const std::string& name) {
    return std::find(c.names.begin(), c.names.end(), name) != c.names.end();
}

[[noreturn]] void noCatalog(const std::string& name) {
    throw RuntimeException("The catalog [" + name + "] does not exist.");
}

// An empty name, or one holding a tab or a line break, would break the line format of
// catalogs.meta.
std::string catalogName(const ConstantSP& v, const char* fn) {
    std::string name = text(v, fn, "The catalog name");
    if (name.empty() || name.find_first_of("\t\n") != std::string::npos) fail(fn, "The catalog name is not valid");
    return name;
}

// Each session's default catalog, by session id.
// Never destroyed: a session may end while the process exits.
qrn::Mutex& defaultsLock() {
    // Allocated and never freed, so it stays usable while static objects are destroyed at exit.
    static auto* m = new qrn::Mutex;
    return *m;
}
std::unordered_map<long long, std::string>& defaults() {
    static auto* d = new std::unordered_map<long long, std::string>;
    return *d;
}

// A session's default catalog goes when the session ends. The map is made here: a session's end
// must not allocate.
[[maybe_unused]] const bool forgetsEndedSessions = [] {
    defaults();
    Session::onSessionEnd([](long long id) {
        std::lock_guard<qrn::Mutex> lock(defaultsLock());
        defaults().erase(id);
    });
    return true;
}();

// Gives -1 when there is no heap or no session; every such call then shares one default.
long long sessionIdOf(Heap* heap) {
    Session* s = heap ? heap->currentSession() : nullptr;
    return s ? s->getSessionID() : -1;
}

// A read-modify-write of the whole file under the exclusive guard, so two creators cannot both add
// the same name.
ConstantSP createCatalogFn(Call& c) {
    std::string name = catalogName(c[0], c.name);
    CatalogGuard guard;
    Catalogs cats = readCatalogs();
    if (hasCatalog(cats, name)) throw RuntimeException("The catalog [" + name + "] already exists.");
    cats.names.push_back(name);
    writeCatalogs(cats);
    return Expression::void_;
}

ConstantSP dropCatalogFn(Call& c) {
    std::string name = catalogName(c[0], c.name);
    CatalogGuard guard;
    Catalogs cats = readCatalogs();
    if (!hasCatalog(cats, name)) noCatalog(name);
    cats.names.erase(std::find(cats.names.begin(), cats.names.end(), name));
    // The catalog's schemas go with it; their databases stay.
    cats.schemas.erase(std::remove_if(cats.schemas.begin(), cats.schemas.end(),
                                      [&](const SchemaEntry& s) { return s.catalog == name; }),
                       cats.schemas.end());
    writeCatalogs(cats);
    return Expression::void_;
}

// Uses text instead of catalogName, so an invalid name answers false instead of failing.
ConstantSP existsCatalogFn(Call& c) {
    std::string name = text(c[0], c.name, "The catalog name");
    CatalogReadGuard guard;
    return new Bool(hasCatalog(readCatalogs(), name));
}

ConstantSP getAllCatalogsFn(Call&) {
    CatalogReadGuard guard;
    return dfsStringVector(readCatalogs().names);
}

ConstantSP setDefaultCatalogFn(Call& c) {
    // The read guard is released before defaultsLock is taken; the two locks are never held
    // together.
    std::string name = catalogName(c[0], c.name);
    {
        CatalogReadGuard guard;
        if (!hasCatalog(readCatalogs(), name)) noCatalog(name);
    }
    std::lock_guard<qrn::Mutex> lock(defaultsLock());
    defaults()[sessionIdOf(c.heap)] = name;
    return Expression::void_;
}

ConstantSP getCurrentCatalogFn(Call& c) {
    std::lock_guard<qrn::Mutex> lock(defaultsLock());
    auto it = defaults().find(sessionIdOf(c.heap));
    // An empty string when this session has set no default.
    return new String(it == defaults().end() ? std::string() : it->second);
}

ConstantSP createSchemaFn(Call& c) {
    std::string catalog = catalogName(c[0], c.name);
    std::string url = text(c[1], c.name, "The database path");
    std::string schema = text(c[2], c.name, "The schema name");
    if (schema.empty() || schema.find_first_of("\t\n") != std::string::npos) c.fail("The schema name is not valid");
    // Checked before the guard is taken. A schema's name is unique within its catalog, and a
    // database backs at most one schema across all catalogs.
    if (!databaseExists(url)) throw RuntimeException("The database " + url + " does not exist.");
    CatalogGuard guard;
    Catalogs cats = readCatalogs();
    if (!hasCatalog(cats, catalog)) noCatalog(catalog);
    for (const SchemaEntry& s : cats.schemas) {
        if (s.catalog == catalog && s.schema == schema)
            throw RuntimeException("The schema [" + schema + "] already exists in catalog [" + catalog + "].");
        if (s.url == url)
            throw RuntimeException("The database " + url + " is already the schema [" + s.schema + "] of catalog [" +
                                   s.catalog + "].");
    }
    cats.schemas.push_back({catalog, schema, url});
    writeCatalogs(cats);
    return Expression::void_;
}

// Removes only the catalog entry; the database and its files stay.
ConstantSP dropSchemaFn(Call& c) {
    std::string catalog = catalogName(c[0], c.name);
    std::string schema = text(c[1], c.name, "The schema name");
    CatalogGuard guard;
    Catalogs cats = readCatalogs();
    if (!hasCatalog(cats, catalog)) noCatalog(catalog);
    auto it = std::find_if(cats.schemas.begin(), cats.schemas.end(),
                           [&](const SchemaEntry& s) { return s.catalog == catalog && s.schema == schema; });
    if (it == cats.schemas.end())
        throw RuntimeException("The schema [" + schema + "] does not exist in catalog [" + catalog + "].");
    cats.schemas.erase(it);
    writeCatalogs(cats);
    return Expression::void_;
}

// Answers a table (schema, dbUrl) in the order the schemas were created; a catalog with none gives
// an empty table.
ConstantSP getSchemaByCatalogFn(Call& c) {
    std::string catalog = catalogName(c[0], c.name);
    CatalogReadGuard guard;
    Catalogs cats = readCatalogs();
    if (!hasCatalog(cats, catalog)) noCatalog(catalog);
    std::vector<std::string> schemas, urls;
    for (const SchemaEntry& s : cats.schemas)
        if (s.catalog == catalog) schemas.push_back(s.schema), urls.push_back(s.url);
    return Util::createTable({"schema", "dbUrl"}, {dfsStringVector(schemas), dfsStringVector(urls)});
}

ConstantSP dropDatabaseFn(Call& c) {
    std::string url = text(c[0], c.name, "The database path");
    {
        // This scope ends before CatalogGuard is taken, so the database lock and the catalog locks
        // never nest.
        DatabaseLock lock(url);
        if (!databaseExists(url)) throw RuntimeException("The database " + url + " does not exist.");
        removeDatabaseDirectory(url);
    }
    // No catalog goes on listing a schema whose database is gone.
    CatalogGuard guard;
    Catalogs cats = readCatalogs();
    size_t before = cats.schemas.size();
    // Entries match on the exact url string. The file is rewritten only when an entry was removed.
    cats.schemas.erase(std::remove_if(cats.schemas.begin(), cats.schemas.end(),
                                      [&](const SchemaEntry& s) { return s.url == url; }),
                       cats.schemas.end());
    if (cats.schemas.size() != before) writeCatalogs(cats);
    return Expression::void_;
}

}  // namespace

// Each entry gives the minimum and maximum argument counts and the usage text; database, for
// example, takes 1 to 6 arguments.
const Family dfsFunctions{{
    fn<"database", &databaseFn>(1, 6, Kind::System,
                                "database(path, [partitionType], [partitionScheme], [locations], [engine], [atomic])"),
    fn<"createPartitionedTable", &createPartitionedTableFn>(
        4, 7, Kind::System,
        "createPartitionedTable(dbHandle, table, tableName, partitionColumns, [compressMethods], "
        "[sortColumns|primaryKey], [keepDuplicates])"),
    fn<"createDimensionTable", &createDimensionTableFn>(
        3, 6, Kind::System,
        "createDimensionTable(dbHandle, table, tableName, [compressMethods], [sortColumns|primaryKey], "
        "[keepDuplicates])"),
    fn<"loadTable", &loadTableFn>(2, 2, Kind::System, "loadTable(database, tableName)"),
    fn<"getTables", &getTablesFn>(1, 1, Kind::System, "getTables(dbHandle)"),
    fn<"dropTable", &dropTableFn>(2, 2, Kind::System, "dropTable(dbHandle, tableName)"),
    fn<"truncate", &truncateFn>(2, 2, Kind::System, "truncate(dbUrl, tableName)"),
    fn<"existsDatabase", &existsDatabaseFn>(1, 1, Kind::System, "existsDatabase(dbUrl)"),
    fn<"dropDatabase", &dropDatabaseFn>(1, 1, Kind::System, "dropDatabase(dbUrl)"),
    fn<"createCatalog", &createCatalogFn>(1, 1, Kind::System, "createCatalog(catalog)"),
    fn<"dropCatalog", &dropCatalogFn>(1, 1, Kind::System, "dropCatalog(catalog)"),
    fn<"existsCatalog", &existsCatalogFn>(1, 1, Kind::System, "existsCatalog(catalog)"),
    fn<"getAllCatalogs", &getAllCatalogsFn>(0, 0, Kind::System, "getAllCatalogs()"),
    fn<"setDefaultCatalog", &setDefaultCatalogFn>(1, 1, Kind::System, "setDefaultCatalog(catalog)"),
    fn<"getCurrentCatalog", &getCurrentCatalogFn>(0, 0, Kind::System, "getCurrentCatalog()"),
    fn<"createSchema", &createSchemaFn>(3, 3, Kind::System, "createSchema(catalog, dbUrl, schemaName)"),
    fn<"dropSchema", &dropSchemaFn>(2, 2, Kind::System, "dropSchema(catalog, schemaName)"),
    fn<"getSchemaByCatalog", &getSchemaByCatalogFn>(1, 1, Kind::System, "getSchemaByCatalog(catalog)"),
}};

// Counts the sessions holding a default catalog. Entries leave the map when their session ends.
size_t sessionCatalogCount() {
    std::lock_guard<qrn::Mutex> lock(defaultsLock());
    return defaults().size();
}

}  // namespace qrn::dfs
