// Subscript reads (at) and writes (fillInPlace) for every kind of index, and membership (in).
#include <gtest/gtest.h>

#include "ContainerUtil.h"
#include "Dictionary.h"
#include "Exceptions.h"
#include "Expression.h"
#include "OperatorTestUtil.h"
#include "Set.h"
#include "Table.h"

// Its own namespace: the file may share a unity batch with other tests.
namespace operator_index_test {

using namespace optest;

namespace {

// Builds an index range from two LONG scalars; passing N for either end leaves that end open.
ConstantSP P(double a, double b) { return OperatorImp::pair(S(DT_LONG, a), S(DT_LONG, b)); }

// Builds a tuple as an ANY vector of length n, with each slot holding its item directly.
ConstantSP tuple(std::vector<ConstantSP> items) {
    int n = (int)items.size();
    VectorSP v = Util::createVector(DT_ANY, n, n);
    for (int i = 0; i < n; ++i) v->set(i, items[i]);
    return v;
}

// 3 rows x 2 columns, column-major: [[1,2,3],[4,5,6]].
ConstantSP sampleMatrix() {
    // matrix takes one tuple of equal-length columns. Storage is column-major, so cell (row r,
    // column c) sits at flat position c*3+r.
    std::vector<ConstantSP> args{tuple({V(DT_INT, {1, 2, 3}), V(DT_INT, {4, 5, 6})})};
    return OperatorImp::matrix(nullptr, args);
}

ConstantSP sampleTable() {
    // Two columns with a null in px at row 1; each call builds fresh data, so writes in one test
    // cannot leak into another.
    return Util::createTable({"id", "px"}, {V(DT_INT, {1, 2, 3}), V(DT_DOUBLE, {1.5, N, 3.5})});
}

ConstantSP sampleDictionary() {
    // Maps STRING keys to INT values: "a" to 10 and "b" to 20.
    ObjectPtr<Dictionary> d = Util::createDictionary(DT_STRING, SymbolBaseSP(), DT_INT, SymbolBaseSP(), true);
    d->set(Strs({"a", "b"}), V(DT_INT, {10, 20}));
    return d;
}

// fillInPlace changes its first argument directly, so callers inspect v afterwards rather than the
// return value.
ConstantSP fill(const ConstantSP& v, const ConstantSP& idx, const ConstantSP& value) {
    std::vector<ConstantSP> args{v, idx, value};
    return OperatorImp::fillInPlace(nullptr, args);
}

}  // namespace

// A scalar position outside 0..size-1 gives a typed null, not an error. A pair is a half-open
// range: 1..3 reads positions 1 and 2. Open ends mean 0 and size, a negative start counts from the
// end (-2 of 5 is 3), and a stop past size is clamped. An index vector reads each position, with
// nulls for bad ones. A BOOL mask keeps only the true positions, so false and null are both
// dropped. A one-element tuple acts as its only index.
TEST(OperatorIndex, ReadsOfAVector) {
    ConstantSP v = V(DT_INT, {10, 20, N, 40, 50});
    struct Case {
        const char* name;
        ConstantSP idx;
        std::string want;
    };
    const Case cases[] = {
        {"position", S(DT_INT, 1), "INT 20"},
        {"long position", S(DT_LONG, 4), "INT 50"},
        {"negative position is null", S(DT_INT, -1), "INT "},
        {"past the end is null", S(DT_INT, 5), "INT "},
        {"pair", P(1, 3), "INT [20,]"},
        {"pair with open start", P(N, 2), "INT [10,20]"},
        {"pair with open stop", P(3, N), "INT [40,50]"},
        {"pair from the end", P(-2, N), "INT [40,50]"},
        {"pair past the end clamps", P(4, 99), "INT [50]"},
        {"index vector", V(DT_INT, {4, 0, 9, -1}), "INT [50,10,,]"},
        {"long index vector", V(DT_LONG, {1, 1}), "INT [20,20]"},
        {"mask", V(DT_BOOL, {1, 0, 1, N, 1}), "INT [10,,50]"},
        {"one-element tuple", tuple({S(DT_INT, 0)}), "INT 10"},
    };
    for (const Case& c : cases) EXPECT_EQ(show(OperatorImp::at(nullptr, v, c.idx)), c.want) << c.name;
    EXPECT_EQ(show(OperatorImp::at(nullptr, Strs({"x", "y"}), S(DT_INT, 1))), "STRING y");
    // A pair of the null and void constants is open at both ends and returns everything; a null
    // stop alone also means "to the end".
    ConstantSP open = OperatorImp::pair(Expression::null_, Expression::void_);
    EXPECT_EQ(show(OperatorImp::at(nullptr, v, open)), "INT [10,20,,40,50]");
    EXPECT_EQ(show(OperatorImp::at(nullptr, v, OperatorImp::pair(S(DT_INT, 3), Expression::null_))), "INT [40,50]");
    // A mask of the wrong length and a text index both throw RuntimeException.
    EXPECT_THROW(OperatorImp::at(nullptr, v, V(DT_BOOL, {1, 0})), RuntimeException);
    EXPECT_THROW(OperatorImp::at(nullptr, v, Str("a")), RuntimeException);
    // Indexing a scalar repeats it for every requested position, even position 5.
    EXPECT_EQ(show(OperatorImp::at(nullptr, S(DT_INT, 7), V(DT_INT, {0, 5}))), "INT [7,7]");
}

// With no heap, at applied to a mask returns the INT positions of its true entries, skipping null;
// the write tests reuse these positions.
TEST(OperatorIndex, MaskWithoutHeapGivesPositions) {
    ConstantSP pos = OperatorImp::at(V(DT_BOOL, {0, 1, N, 1}), Expression::void_);
    EXPECT_EQ(show(pos), "INT [1,3]");
}

// A scalar index selects a column. A two-element tuple is (row, column), with void meaning the
// whole axis; a pair in the row slot takes a row range within one column. Cell (2,0) is 3.
TEST(OperatorIndex, ReadsOfAMatrix) {
    ConstantSP m = sampleMatrix();
    ASSERT_EQ(m->getForm(), DF_MATRIX);
    struct Case {
        const char* name;
        ConstantSP idx;
        std::string want;
    };
    const Case cases[] = {
        {"column", S(DT_INT, 1), "INT [4,5,6]"},
        {"cell", tuple({S(DT_INT, 2), S(DT_INT, 0)}), "INT 3"},
        {"row", tuple({S(DT_INT, 1), Expression::void_}), "INT [2,5]"},
        {"column part", tuple({P(0, 2), S(DT_INT, 1)}), "INT [4,5]"},
    };
    for (const Case& c : cases) EXPECT_EQ(show(OperatorImp::at(nullptr, m, c.idx)), c.want) << c.name;
    ConstantSP sub = OperatorImp::at(nullptr, m, tuple({V(DT_INT, {0, 2}), Expression::void_}));
    EXPECT_EQ(sub->getForm(), DF_MATRIX);
    EXPECT_EQ(sub->rows(), 2);
    EXPECT_EQ(sub->columns(), 2);
    // Rows 0 and 2 across both columns give a 2x2 matrix. Its flat position 3 is row 1 of column
    // 1, which was original row 2, i.e. 6.
    EXPECT_EQ(sub->getInt(3), 6);
}

// For tables, a string picks a column, while a mask or pair picks rows as a new table. A string
// vector picks columns. A (row, column) tuple picks a cell or a row range of one column. An
// integer row gives a dictionary keyed by column name. Unlike vectors, unknown columns and rows
// past the end throw. A missing dictionary key gives null.
TEST(OperatorIndex, ReadsOfTablesAndDictionaries) {
    ConstantSP t = sampleTable();
    EXPECT_EQ(show(OperatorImp::at(nullptr, t, Str("px"))), "DOUBLE [1.5,,3.5]");
    ConstantSP rows = OperatorImp::at(nullptr, t, V(DT_BOOL, {1, 0, 1}));
    ASSERT_EQ(rows->getForm(), DF_TABLE);
    EXPECT_EQ(rows->size(), 2);
    EXPECT_EQ(show(static_cast<Table*>(rows.get())->getColumn("id")), "INT [1,3]");
    ConstantSP slice = OperatorImp::at(nullptr, t, P(1, N));
    EXPECT_EQ(slice->size(), 2);
    ConstantSP cols = OperatorImp::at(nullptr, t, Strs({"px"}));
    EXPECT_EQ(cols->columns(), 1);
    EXPECT_EQ(show(OperatorImp::at(nullptr, t, tuple({S(DT_INT, 2), Str("id")}))), "INT 3");
    EXPECT_EQ(show(OperatorImp::at(nullptr, t, tuple({P(0, 2), S(DT_INT, 1)}))), "DOUBLE [1.5,]");
    EXPECT_THROW(OperatorImp::at(nullptr, t, Str("nope")), RuntimeException);
    ConstantSP row = OperatorImp::at(nullptr, t, S(DT_INT, 1));
    ASSERT_EQ(row->getForm(), DF_DICTIONARY);
    EXPECT_EQ(show(OperatorImp::at(nullptr, row, Str("id"))), "INT 2");
    EXPECT_THROW(OperatorImp::at(nullptr, t, S(DT_INT, 3)), RuntimeException);

    ConstantSP d = sampleDictionary();
    EXPECT_EQ(show(OperatorImp::at(nullptr, d, Str("b"))), "INT 20");
    EXPECT_TRUE(OperatorImp::at(nullptr, d, Str("zz"))->isNull());
}

TEST(OperatorIndex, WritesThroughEveryIndexKind) {
    struct Case {
        const char* name;
        ConstantSP idx, value;
        std::string want;
    };
    // Each case writes into a fresh [1,2,3,4]. The value is cast to INT on the way in, so 9.9 is
    // stored as 9. A pair fills [1,3). An index vector takes its values in order. Void fills
    // everything.
    const Case cases[] = {
        {"position", S(DT_INT, 1), S(DT_INT, 7), "INT [1,7,3,4]"},
        {"cast on the way in", S(DT_LONG, 0), S(DT_DOUBLE, 9.9), "INT [9,2,3,4]"},
        {"null", S(DT_INT, 3), S(DT_INT, N), "INT [1,2,3,]"},
        {"pair", P(1, 3), S(DT_INT, 0), "INT [1,0,0,4]"},
        {"index vector with values", V(DT_INT, {3, 0}), V(DT_INT, {30, 10}), "INT [10,2,3,30]"},
        {"positions from a mask", OperatorImp::at(V(DT_BOOL, {1, 0, 0, 1}), Expression::void_), S(DT_INT, 5),
         "INT [5,2,3,5]"},
        {"all", Expression::void_, S(DT_INT, 1), "INT [1,1,1,1]"},
    };
    for (const Case& c : cases) {
        ConstantSP v = V(DT_INT, {1, 2, 3, 4});
        fill(v, c.idx, c.value);
        EXPECT_EQ(show(v), c.want) << c.name;
    }
    ConstantSP v = V(DT_INT, {1, 2});
    // Out-of-range positions and value-count mismatches throw and leave the vector unchanged; text
    // written into INT throws IncompatibleTypeException.
    EXPECT_THROW(fill(v, S(DT_INT, 2), S(DT_INT, 0)), RuntimeException);
    EXPECT_THROW(fill(v, S(DT_INT, -1), S(DT_INT, 0)), RuntimeException);
    EXPECT_THROW(fill(v, V(DT_INT, {0, 1}), V(DT_INT, {1, 2, 3})), RuntimeException);
    EXPECT_EQ(show(v), "INT [1,2]");  // refused writes change nothing
    EXPECT_THROW(fill(v, S(DT_INT, 0), Str("x")), IncompatibleTypeException);

    ConstantSP s = Strs({"a", "b"});
    fill(s, S(DT_INT, 0), Str("z"));
    EXPECT_EQ(show(s), "STRING [\"z\",\"b\"]");
}

TEST(OperatorIndex, WritesIntoMatricesTablesAndDictionaries) {
    ConstantSP m = sampleMatrix();
    fill(m, tuple({S(DT_INT, 0), S(DT_INT, 1)}), S(DT_INT, 40));
    EXPECT_EQ(m->getInt(3), 40);
    // Matrix writes accept a (row, column) tuple or flat column-major positions. The mask here
    // yields positions 0 and 5, i.e. (0,0) and (2,1), and the form stays DF_MATRIX.
    fill(m, OperatorImp::at(V(DT_BOOL, {1, 0, 0, 0, 0, 1}), Expression::void_), S(DT_INT, 0));
    EXPECT_EQ(show(OperatorImp::at(nullptr, m, S(DT_INT, 0))), "INT [0,2,3]");
    EXPECT_EQ(show(OperatorImp::at(nullptr, m, S(DT_INT, 1))), "INT [40,5,0]");
    EXPECT_EQ(m->getForm(), DF_MATRIX);

    ConstantSP t = sampleTable();
    // For tables, a scalar broadcasts to every row of a named column. A new name appends a column
    // from a full-length vector or a broadcast scalar. A vector of the wrong length throws.
    fill(t, Str("px"), S(DT_DOUBLE, 0));
    EXPECT_EQ(show(OperatorImp::at(nullptr, t, Str("px"))), "DOUBLE [0,0,0]");
    fill(t, tuple({S(DT_INT, 1), Str("id")}), S(DT_INT, 99));
    EXPECT_EQ(show(OperatorImp::at(nullptr, t, Str("id"))), "INT [1,99,3]");
    fill(t, Str("qty"), V(DT_LONG, {5, N, 7}));
    fill(t, Str("flag"), S(DT_BOOL, 1));
    EXPECT_EQ(t->columns(), 4);
    EXPECT_EQ(show(OperatorImp::at(nullptr, t, Str("qty"))), "LONG [5,,7]");
    EXPECT_EQ(show(OperatorImp::at(nullptr, t, Str("flag"))), "BOOL [true,true,true]");
    EXPECT_THROW(fill(t, Str("short"), V(DT_INT, {1})), RuntimeException);

    ConstantSP d = sampleDictionary();
    // Writing a missing key inserts it.
    fill(d, Str("c"), S(DT_INT, 30));
    EXPECT_EQ(show(OperatorImp::at(nullptr, d, Str("c"))), "INT 30");
}

// Membership yields one BOOL per item and compares across numeric types (DOUBLE 2.0 is in INT
// [2]). Null matches null. Dictionary keys and SYMBOL elements can both be searched. Text against
// a numeric container throws.
TEST(OperatorIndex, Membership) {
    struct Case {
        const char* name;
        ConstantSP item, container;
        std::string want;
    };
    ObjectPtr<Set> set = Util::createSet(DT_LONG, SymbolBaseSP(), 4);
    // The set holds the LONG values 1 and 5.
    set->append(V(DT_LONG, {1, 5}));
    const Case cases[] = {
        {"int in long vector", S(DT_INT, 2), V(DT_LONG, {1, 2}), "BOOL true"},
        {"vector in vector", V(DT_INT, {1, 3, N}), V(DT_INT, {1, N}), "BOOL [true,false,true]"},
        {"double in int vector", S(DT_DOUBLE, 2.0), V(DT_INT, {2}), "BOOL true"},
        {"in a set", V(DT_INT, {5, 6}), set, "BOOL [true,false]"},
        {"in dictionary keys", Str("b"), sampleDictionary(), "BOOL true"},
        {"strings", Strs({"a", "q"}), Strs({"a", "b"}, DT_SYMBOL), "BOOL [true,false]"},
    };
    for (const Case& c : cases) EXPECT_EQ(show(OperatorImp::in(nullptr, c.item, c.container)), c.want) << c.name;
    EXPECT_THROW(OperatorImp::in(nullptr, Str("a"), V(DT_INT, {1})), IncompatibleTypeException);
}

// copy of a vector and deepCopy of a table share no storage with their source, so writes into
// either copy leave the source unchanged.
TEST(OperatorIndex, CopiesAreIndependent) {
    ConstantSP v = V(DT_INT, {1, 2});
    ConstantSP c = OperatorImp::copy(v, Expression::void_);
    fill(c, S(DT_INT, 0), S(DT_INT, 9));
    EXPECT_EQ(show(v), "INT [1,2]");
    ConstantSP t = sampleTable();
    ConstantSP d = OperatorImp::deepCopy(nullptr, t, Expression::void_);
    fill(d, Str("id"), S(DT_INT, 0));
    EXPECT_EQ(show(OperatorImp::at(nullptr, t, Str("id"))), "INT [1,2,3]");
}

// Arithmetic on a matrix keeps its 3x2 shape, and a matrix of a different shape (2 rows here) is
// refused. On a table it applies per column, keeping names and nulls. On a tuple each element is
// computed separately, and the result stays ANY.
TEST(OperatorIndex, ArithmeticKeepsMatrixShapeAndTableNames) {
    ConstantSP m = OperatorImp::multiply(nullptr, sampleMatrix(), S(DT_INT, 10));
    ASSERT_EQ(m->getForm(), DF_MATRIX);
    EXPECT_EQ(m->rows(), 3);
    EXPECT_EQ(m->columns(), 2);
    EXPECT_EQ(show(OperatorImp::at(nullptr, m, S(DT_INT, 1))), "INT [40,50,60]");
    ConstantSP bad = OperatorImp::at(nullptr, sampleMatrix(), tuple({P(0, 2), Expression::void_}));
    EXPECT_THROW(OperatorImp::add(nullptr, sampleMatrix(), bad), RuntimeException);

    ConstantSP t = OperatorImp::add(nullptr, sampleTable(), S(DT_INT, 1));
    ASSERT_EQ(t->getForm(), DF_TABLE);
    EXPECT_EQ(static_cast<Table*>(t.get())->getColumnName(1), "px");
    EXPECT_EQ(show(OperatorImp::at(nullptr, t, Str("px"))), "DOUBLE [2.5,,4.5]");
    ConstantSP any = OperatorImp::add(nullptr, tuple({S(DT_INT, 1), V(DT_INT, {1, 2})}), S(DT_INT, 1));
    EXPECT_EQ(any->getType(), DT_ANY);
    EXPECT_EQ(show(any->get(1)), "INT [2,3]");
}

}  // namespace operator_index_test
