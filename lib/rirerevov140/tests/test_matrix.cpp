// The linear matrix built row by row, as one block of rows, and loaded by column: every road
// reads back the same merged terms by row, by column and by coefficient, through changes,
// deletions, copies and solves.
#include <cmath>
#include <cstddef>
#include <string>
#include <vector>

#include "harness.hpp"

using vlntest::Fixture;

namespace {

constexpr int kRows = 6, kCols = 5;
using Dense = std::vector<std::vector<double>>;

// A row-wise matrix with a repeated column in row 0, terms that cancel in row 2 and an empty
// row 4; max sum of x with the rows as <= limits, x in [0, 10].
struct Data {
  std::vector<int> beg{0, 3, 5, 7, 9, 9};
  std::vector<int> ind{0, 1, 0, 1, 2, 3, 3, 2, 4, 0, 4};
  std::vector<double> val{1, 2, 3, 1, 1, 2, -2, 1, 1, 1, 1};
  std::vector<char> sense = std::vector<char>(kRows, '<');
  std::vector<double> rhs{8, 6, 5, 7, 100, 9};
};

Dense dense_of(const Data &d) {
  Dense a(kRows, std::vector<double>(kCols, 0.0));
  for (int i = 0; i < kRows; ++i) {
    int e = i + 1 < kRows ? d.beg[static_cast<size_t>(i) + 1] : static_cast<int>(d.ind.size());
    for (int p = d.beg[static_cast<size_t>(i)]; p < e; ++p)
      a[static_cast<size_t>(i)][static_cast<size_t>(d.ind[static_cast<size_t>(p)])] +=
          d.val[static_cast<size_t>(p)];
  }
  return a;
}

void add_columns(VLNmodel *m, int n) {
  std::vector<double> obj(static_cast<size_t>(n), 1.0), ub(static_cast<size_t>(n), 10.0);
  CHECK_EQ(VLNaddvars(m, n, 0, nullptr, nullptr, nullptr, obj.data(), nullptr, ub.data(), nullptr,
                      nullptr),
           0);
}

// The three roads to the same committed model.
void by_rows(Fixture &f, const Data &d) {
  add_columns(f.model, kCols);
  for (int i = 0; i < kRows; ++i) {
    int b = d.beg[static_cast<size_t>(i)];
    int e = i + 1 < kRows ? d.beg[static_cast<size_t>(i) + 1] : static_cast<int>(d.ind.size());
    CHECK_EQ(VLNaddconstr(f.model, e - b, d.ind.data() + b, d.val.data() + b, '<',
                          d.rhs[static_cast<size_t>(i)], nullptr),
             0);
  }
}

void by_block(Fixture &f, const Data &d) {
  add_columns(f.model, kCols);
  CHECK_EQ(VLNaddconstrs(f.model, kRows, static_cast<int>(d.ind.size()), d.beg.data(), d.ind.data(),
                         d.val.data(), d.sense.data(), d.rhs.data(), nullptr),
           0);
}

// Replaces the fixture's model by one loaded from the transposed arrays.
void by_load(Fixture &f, const Data &d) {
  Dense a = dense_of(d);
  std::vector<size_t> vbeg;
  std::vector<int> vlen, vind;
  std::vector<double> vval, obj(kCols, 1.0), ub(kCols, 10.0);
  for (int j = 0; j < kCols; ++j) {
    vbeg.push_back(vind.size());
    int n = 0;
    for (int i = 0; i < kRows; ++i) {
      double v = a[static_cast<size_t>(i)][static_cast<size_t>(j)];
      if (v == 0.0 && !(i == 2 && j == 3)) continue;
      // Row 2 of column 3 comes as two halves that cancel, as in the row-wise data.
      if (i == 2 && j == 3) {
        vind.insert(vind.end(), {i, i});
        vval.insert(vval.end(), {2.0, -2.0});
        n += 2;
        continue;
      }
      vind.push_back(i);
      vval.push_back(v);
      ++n;
    }
    vlen.push_back(n);
  }
  VLNfreemodel(f.model);
  f.model = nullptr;
  CHECK_EQ(VLNXloadmodel(f.env, &f.model, "loaded", kCols, kRows, VLN_MAXIMIZE, 0.0, obj.data(),
                         d.sense.data(), d.rhs.data(), vbeg.data(), vlen.data(), vind.data(),
                         vval.data(), nullptr, ub.data(), nullptr, nullptr, nullptr),
           0);
}

// Every way of reading the matrix back gives a, with no stored zero.
void check_reads(VLNmodel *m, const Dense &a, const char *road, const char *step) {
  std::string where = std::string(road) + ", " + step;
  int rows = static_cast<int>(a.size()), cols = a.empty() ? 0 : static_cast<int>(a[0].size());
  size_t nonzeros = 0;
  for (const auto &r : a)
    for (double v : r) nonzeros += v != 0.0;
  for (int byrow = 0; byrow < 2; ++byrow) {
    int lines = byrow ? rows : cols;
    int nz = -1;
    int rc = byrow ? VLNgetconstrs(m, &nz, nullptr, nullptr, nullptr, 0, lines)
                   : VLNgetvars(m, &nz, nullptr, nullptr, nullptr, 0, lines);
    CHECK_EQ(rc, 0);
    if (nz != static_cast<int>(nonzeros)) {
      vlntest::report(__FILE__, __LINE__, where + ": nonzero count " + std::to_string(nz));
      continue;
    }
    std::vector<int> beg(static_cast<size_t>(lines)), ind(static_cast<size_t>(nz) + 1);
    std::vector<double> val(static_cast<size_t>(nz) + 1);
    rc = byrow ? VLNgetconstrs(m, &nz, beg.data(), ind.data(), val.data(), 0, lines)
               : VLNgetvars(m, &nz, beg.data(), ind.data(), val.data(), 0, lines);
    CHECK_EQ(rc, 0);
    Dense got(static_cast<size_t>(rows), std::vector<double>(static_cast<size_t>(cols), 0.0));
    for (int k = 0; k < lines; ++k) {
      int e = k + 1 < lines ? beg[static_cast<size_t>(k) + 1] : nz;
      for (int p = beg[static_cast<size_t>(k)]; p < e; ++p) {
        int other = ind[static_cast<size_t>(p)];
        double &cell = byrow ? got[static_cast<size_t>(k)][static_cast<size_t>(other)]
                             : got[static_cast<size_t>(other)][static_cast<size_t>(k)];
        if (cell != 0.0 || val[static_cast<size_t>(p)] == 0.0)
          vlntest::report(__FILE__, __LINE__, where + ": repeated or zero term");
        cell = val[static_cast<size_t>(p)];
      }
    }
    if (got != a) vlntest::report(__FILE__, __LINE__, where + (byrow ? ": rows" : ": columns"));
  }
  for (int i = 0; i < rows; ++i)
    for (int j = 0; j < cols; ++j) {
      double v = -1;
      CHECK_EQ(VLNgetcoeff(m, i, j, &v), 0);
      if (v != a[static_cast<size_t>(i)][static_cast<size_t>(j)])
        vlntest::report(__FILE__, __LINE__,
                        where + ": coefficient " + std::to_string(i) + "," + std::to_string(j));
    }
  int nzs = -1;
  CHECK_EQ(VLNgetintattr(m, "NumNZs", &nzs), 0);
  if (nzs != static_cast<int>(nonzeros))
    vlntest::report(__FILE__, __LINE__, where + ": NumNZs " + std::to_string(nzs));
}

double solve(VLNmodel *m) {
  CHECK_EQ(VLNsetintattr(m, "ModelSense", VLN_MAXIMIZE), 0);
  CHECK_EQ(VLNoptimize(m), 0);
  return vlntest::dattr(m, "ObjVal");
}

}  // namespace

TEST(every_road_stores_the_same_matrix_through_changes_deletions_and_copies) {
  struct Road {
    const char *name;
    void (*build)(Fixture &, const Data &);
  } roads[] = {{"rows", by_rows}, {"block", by_block}, {"load", by_load}};
  Data d;
  double reference = 0.0;
  for (const Road &road : roads) {
    Fixture f;
    road.build(f, d);
    CHECK_EQ(VLNupdatemodel(f.model), 0);
    Dense a = dense_of(d);
    check_reads(f.model, a, road.name, "built");

    // Changes: an existing term, a new one and one removed (set to 0).
    int ci[] = {0, 4, 1}, cj[] = {1, 3, 1};
    double cv[] = {5.0, 2.5, 0.0};
    CHECK_EQ(VLNchgcoeffs(f.model, 3, ci, cj, cv), 0);
    for (int k = 0; k < 3; ++k) a[static_cast<size_t>(ci[k])][static_cast<size_t>(cj[k])] = cv[k];
    check_reads(f.model, a, road.name, "changed");

    // One more row and one more column with terms, then an update.
    int rind[] = {4, 0, 4};
    double rval[] = {1.5, 1.0, 0.5};
    CHECK_EQ(VLNaddconstr(f.model, 3, rind, rval, '<', 12.0, nullptr), 0);
    int cind[] = {6, 1};
    double cval[] = {1.0, 3.0};
    CHECK_EQ(VLNaddvar(f.model, 2, cind, cval, 1.0, 0.0, 10.0, VLN_CONTINUOUS, nullptr), 0);
    CHECK_EQ(VLNupdatemodel(f.model), 0);
    a.push_back(std::vector<double>(kCols, 0.0));
    a[6][4] = 2.0;
    a[6][0] = 1.0;
    for (auto &r : a) r.push_back(0.0);
    a[6][5] = 1.0;
    a[1][5] = 3.0;
    check_reads(f.model, a, road.name, "added");

    // Deletions of rows and columns renumber both views.
    int drows[] = {0, 4}, dcols[] = {2};
    CHECK_EQ(VLNdelconstrs(f.model, 2, drows), 0);
    CHECK_EQ(VLNdelvars(f.model, 1, dcols), 0);
    CHECK_EQ(VLNupdatemodel(f.model), 0);
    a.erase(a.begin() + 4);
    a.erase(a.begin());
    for (auto &r : a) r.erase(r.begin() + 2);
    check_reads(f.model, a, road.name, "deleted");

    // A copy holds the same matrix and solves to the same optimum.
    VLNmodel *copy = nullptr;
    CHECK_EQ(VLNcopymodeltoenv(f.model, nullptr, &copy), 0);
    check_reads(copy, a, road.name, "copied");
    double obj = solve(f.model);
    CHECK_NEAR(solve(copy), obj);
    VLNfreemodel(copy);
    if (road.build == by_rows)
      reference = obj;
    else
      CHECK_NEAR(obj, reference);
    check_reads(f.model, a, road.name, "solved");
  }
}

TEST(interleaved_rows_and_columns_grow_both_views) {
  // Columns with terms on existing rows and rows on existing columns, in turn: lines of both
  // views keep growing past their room and move within their pools.
  Fixture f;
  const int n = 40;
  Dense a;
  unsigned seed = 12345;
  auto next = [&seed] { return seed = seed * 1103515245u + 12345u, (seed >> 16) % 7; };
  for (int step = 0; step < n; ++step) {
    int rows = static_cast<int>(a.size()), cols = a.empty() ? 0 : static_cast<int>(a[0].size());
    std::vector<int> ind;
    std::vector<double> val;
    for (int i = 0; i < rows; ++i)
      if (unsigned r = next(); r < 3) ind.push_back(i), val.push_back(r + 1.0);
    CHECK_EQ(VLNaddvar(f.model, static_cast<int>(ind.size()), ind.data(), val.data(), 1.0, 0.0, 1.0,
                       VLN_CONTINUOUS, nullptr),
             0);
    for (auto &r : a) r.push_back(0.0);
    for (size_t k = 0; k < ind.size(); ++k) a[static_cast<size_t>(ind[k])].back() = val[k];
    ++cols;
    ind.clear();
    val.clear();
    for (int j = 0; j < cols; ++j)
      if (unsigned r = next(); r < 3) ind.push_back(j), val.push_back(-(r + 1.0));
    CHECK_EQ(VLNaddconstr(f.model, static_cast<int>(ind.size()), ind.data(), val.data(), '<', 1.0,
                          nullptr),
             0);
    a.emplace_back(static_cast<size_t>(cols), 0.0);
    for (size_t k = 0; k < ind.size(); ++k) a.back()[static_cast<size_t>(ind[k])] = val[k];
    // Reading the columns now and then keeps the column view current between additions.
    if (step % 10 == 9) {
      CHECK_EQ(VLNupdatemodel(f.model), 0);
      check_reads(f.model, a, "interleaved", "growing");
    }
  }
  CHECK_EQ(VLNupdatemodel(f.model), 0);
  check_reads(f.model, a, "interleaved", "grown");
}

TEST(long_rows_grown_a_column_at_a_time) {
  // Three rows that every new column extends: the rows move within the pool again and again and
  // the pool is squeezed on the way.
  Fixture f;
  Dense a(3);
  for (int i = 0; i < 3; ++i)
    CHECK_EQ(VLNaddconstr(f.model, 0, nullptr, nullptr, '<', 1.0, nullptr), 0);
  CHECK_EQ(VLNupdatemodel(f.model), 0);
  int ind[] = {0, 1, 2};
  for (int j = 0; j < 500; ++j) {
    double val[] = {1.0 + j, -1.0 - j, 0.5 * j + 1.0};
    CHECK_EQ(VLNaddvar(f.model, 3, ind, val, 0.0, 0.0, 1.0, VLN_CONTINUOUS, nullptr), 0);
    for (int i = 0; i < 3; ++i) a[static_cast<size_t>(i)].push_back(val[i]);
  }
  CHECK_EQ(VLNupdatemodel(f.model), 0);
  check_reads(f.model, a, "long rows", "grown");
}

TEST(a_refused_block_of_rows_adds_none) {
  Fixture f;
  add_columns(f.model, 2);
  int beg[] = {0, 1, 2}, ind[] = {0, 1, 0};
  char sense[] = {'<', '<', '<'};
  double rhs[] = {1, 1, 1};
  struct Case {
    double last;
    int code;
    const char *part;
  } cases[] = {
      {VLN_INFINITY, VLN_ERROR_INVALID_ARGUMENT, "Infinite coefficient"},
      {std::nan(""), VLN_ERROR_INVALID_ARGUMENT, "NaN"},
  };
  for (const Case &c : cases) {
    double val[] = {1, 2, c.last};
    CHECK_FAILS(VLNaddconstrs(f.model, 3, 3, beg, ind, val, sense, rhs, nullptr), c.code, f,
                c.part);
    CHECK_EQ(VLNupdatemodel(f.model), 0);
    CHECK_EQ(f.num("NumConstrs"), 0);
  }
}

TEST(a_loaded_model_refuses_bad_columns) {
  Fixture f;
  double rhs[] = {1.0, 2.0};
  char sense[] = {'<', '>'};
  size_t vbeg[] = {0, 1};
  struct Case {
    int vlen0;
    int row;
    double value;
    bool null_arrays;
    int code;
    const char *part;
  } cases[] = {
      {-1, 0, 1.0, false, VLN_ERROR_INVALID_ARGUMENT, "Negative length -1 of column 0"},
      {1, 2, 1.0, false, VLN_ERROR_INDEX_OUT_OF_RANGE, "Constraint index 2"},
      {1, 0, std::nan(""), false, VLN_ERROR_INVALID_ARGUMENT, "NaN coefficient"},
      {1, 0, -VLN_INFINITY, false, VLN_ERROR_INVALID_ARGUMENT, "Infinite coefficient"},
      {1, 0, 1.0, true, VLN_ERROR_NULL_ARGUMENT, "Null coefficient arrays"},
  };
  for (const Case &c : cases) {
    int vlen[] = {c.vlen0, 1}, vind[] = {c.row, 1};
    double vval[] = {c.value, 1.0};
    // A refused load leaves no model behind and the pointer null.
    int placeholder = 0;
    VLNmodel *m = reinterpret_cast<VLNmodel *>(&placeholder);
    int rc = VLNXloadmodel(f.env, &m, "bad", 2, 2, VLN_MINIMIZE, 0.0, nullptr, sense, rhs, vbeg,
                           vlen, c.null_arrays ? nullptr : vind, c.null_arrays ? nullptr : vval,
                           nullptr, nullptr, nullptr, nullptr, nullptr);
    CHECK_EQ(rc, c.code);
    CHECK(m == nullptr);
    std::string text = VLNgeterrormsg(f.env);
    if (text.find(c.part) == std::string::npos)
      vlntest::report(__FILE__, __LINE__, "error text '" + text + "' lacks '" + c.part + "'");
  }
}

namespace {

// A random sparse matrix by row: short rows (compared pairwise), long ones (checked with a table),
// sorted and unsorted, with repeated columns and zeros here and there.
struct RandomData {
  int rows = 0, cols = 0;
  std::vector<int> beg, ind;
  std::vector<double> val;
  Dense dense;
};

RandomData random_rows(int rows, int cols, unsigned seed) {
  RandomData d;
  d.rows = rows;
  d.cols = cols;
  d.dense.assign(static_cast<size_t>(rows), std::vector<double>(static_cast<size_t>(cols), 0.0));
  auto next = [&seed](unsigned n) { return seed = seed * 1103515245u + 12345u, (seed >> 8) % n; };
  for (int i = 0; i < rows; ++i) {
    d.beg.push_back(static_cast<int>(d.ind.size()));
    const unsigned len = i % 5 == 0 ? 20 + next(15) : next(9);
    const bool sorted = i % 3 == 0;
    int j = -1;
    for (unsigned k = 0; k < len; ++k) {
      j = sorted ? j + 1 + static_cast<int>(next(3))
                 : static_cast<int>(next(static_cast<unsigned>(cols)));
      if (j >= cols) break;
      double v = next(11) == 0 ? 0.0 : 1.0 + next(5);
      d.ind.push_back(j);
      d.val.push_back(v);
      d.dense[static_cast<size_t>(i)][static_cast<size_t>(j)] += v;
    }
  }
  return d;
}

// The same matrix by column, each column's terms from `gap` positions after the last one's.
void load_by_column(Fixture &f, const RandomData &d, size_t gap) {
  std::vector<std::vector<std::pair<int, double>>> by_col(static_cast<size_t>(d.cols));
  for (int i = 0; i < d.rows; ++i) {
    int e = i + 1 < d.rows ? d.beg[static_cast<size_t>(i) + 1] : static_cast<int>(d.ind.size());
    for (int p = d.beg[static_cast<size_t>(i)]; p < e; ++p)
      by_col[static_cast<size_t>(d.ind[static_cast<size_t>(p)])].emplace_back(
          i, d.val[static_cast<size_t>(p)]);
  }
  std::vector<size_t> vbeg;
  std::vector<int> vlen, vind;
  std::vector<double> vval, ub(static_cast<size_t>(d.cols), 1.0);
  for (const auto &c : by_col) {
    vind.insert(vind.end(), gap, -7);  // never read
    vval.insert(vval.end(), gap, std::nan(""));
    vbeg.push_back(vind.size());
    vlen.push_back(static_cast<int>(c.size()));
    for (const auto &[i, v] : c) vind.push_back(i), vval.push_back(v);
  }
  std::vector<char> sense(static_cast<size_t>(d.rows), '<');
  std::vector<double> rhs(static_cast<size_t>(d.rows), 10.0), obj(static_cast<size_t>(d.cols), 1.0);
  VLNfreemodel(f.model);
  f.model = nullptr;
  CHECK_EQ(VLNXloadmodel(f.env, &f.model, "loaded", d.cols, d.rows, VLN_MAXIMIZE, 0.0, obj.data(),
                         sense.data(), rhs.data(), vbeg.data(), vlen.data(), vind.data(),
                         vval.data(), nullptr, ub.data(), nullptr, nullptr, nullptr),
           0);
}

}  // namespace

TEST(bulk_blocks_merge_only_the_lines_that_need_it) {
  RandomData d = random_rows(60, 40, 7u);
  double reference = 0.0;
  for (int road = 0; road < 4; ++road) {
    Fixture f;
    const char *names[] = {"block", "rows", "load", "load with gaps"};
    const char *name = names[road];
    if (road < 2) {
      std::vector<double> obj(static_cast<size_t>(d.cols), 1.0), ub(obj.size(), 1.0);
      CHECK_EQ(VLNaddvars(f.model, d.cols, 0, nullptr, nullptr, nullptr, obj.data(), nullptr,
                          ub.data(), nullptr, nullptr),
               0);
      std::vector<char> sense(static_cast<size_t>(d.rows), '<');
      std::vector<double> rhs(static_cast<size_t>(d.rows), 10.0);
      if (road == 0) {
        CHECK_EQ(VLNaddconstrs(f.model, d.rows, static_cast<int>(d.ind.size()), d.beg.data(),
                               d.ind.data(), d.val.data(), sense.data(), rhs.data(), nullptr),
                 0);
      }
      for (int i = 0; road == 1 && i < d.rows; ++i) {
        const int b = d.beg[static_cast<size_t>(i)];
        const int e =
            i + 1 < d.rows ? d.beg[static_cast<size_t>(i) + 1] : static_cast<int>(d.ind.size());
        CHECK_EQ(
            VLNaddconstr(f.model, e - b, d.ind.data() + b, d.val.data() + b, '<', 10.0, nullptr),
            0);
      }
    } else {
      load_by_column(f, d, road == 2 ? 0 : 3);
    }
    CHECK_EQ(VLNupdatemodel(f.model), 0);
    // The coefficient range reads whichever view is current, before any other read.
    double lo = 0, hi = 0;
    CHECK_EQ(VLNgetdblattr(f.model, "MinCoeff", &lo), 0);
    CHECK_EQ(VLNgetdblattr(f.model, "MaxCoeff", &hi), 0);
    CHECK_NEAR(lo, 1.0);
    CHECK(hi >= 5.0);
    double obj = solve(f.model);
    if (road == 0)
      reference = obj;
    else
      CHECK_NEAR(obj, reference);
    check_reads(f.model, d.dense, name, "stored");
  }
}

TEST(a_loaded_model_reports_the_first_refused_column_in_order) {
  // Column 0's term is refused before column 1's bound, and column 1's bound before column 2's
  // term, although the terms are checked while they are stored after the columns.
  Fixture f;
  double rhs[] = {1.0};
  char sense[] = {'<'};
  size_t vbeg[] = {0, 1, 2};
  struct Case {
    int row0;
    double lb1;
    int row2;
    const char *part;
  } cases[] = {
      {5, VLN_INFINITY, 0, "Constraint index 5"},
      {0, VLN_INFINITY, 7, "Lower bound of a variable cannot be +infinite"},
      {0, 0.0, 7, "Constraint index 7"},
  };
  for (const Case &c : cases) {
    int vlen[] = {1, 1, 1}, vind[] = {c.row0, 0, c.row2};
    double vval[] = {1.0, 1.0, 1.0}, lb[] = {0.0, c.lb1, 0.0};
    VLNmodel *m = nullptr;
    CHECK(VLNXloadmodel(f.env, &m, "bad", 3, 1, VLN_MINIMIZE, 0.0, nullptr, sense, rhs, vbeg, vlen,
                        vind, vval, lb, nullptr, nullptr, nullptr, nullptr) != 0);
    CHECK(m == nullptr);
    std::string text = VLNgeterrormsg(f.env);
    if (text.find(c.part) == std::string::npos)
      vlntest::report(__FILE__, __LINE__, "error text '" + text + "' lacks '" + c.part + "'");
  }
}

TEST(columns_without_terms_survive_deletions_of_their_neighbours) {
  // Columns with terms in one block (the column view alone stays current), then columns without
  // terms, then deletions among both: the column view renumbers them all.
  Fixture f;
  for (int i = 0; i < 2; ++i)
    CHECK_EQ(VLNaddconstr(f.model, 0, nullptr, nullptr, '<', 4.0, nullptr), 0);
  int beg[] = {0, 2, 3}, ind[] = {0, 1, 1, 0};
  double val[] = {1.0, 2.0, 3.0, 4.0};
  CHECK_EQ(VLNaddvars(f.model, 3, 4, beg, ind, val, nullptr, nullptr, nullptr, nullptr, nullptr),
           0);
  CHECK_EQ(VLNaddvars(f.model, 3, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                      nullptr),
           0);
  // Matrix {{1, 0, 4, 0, 0, 0}, {2, 3, 0, 0, 0, 0}}; nothing reads it by row before the
  // deletions, so the column view is the one renumbered.
  int del[] = {1, 4};
  CHECK_EQ(VLNdelvars(f.model, 2, del), 0);
  CHECK_EQ(VLNupdatemodel(f.model), 0);
  check_reads(f.model, Dense{{1, 4, 0, 0}, {2, 0, 0, 0}}, "empty tail", "deleted");
  int row[] = {3};
  double one[] = {5.0};
  CHECK_EQ(VLNaddconstr(f.model, 1, row, one, '<', 1.0, nullptr), 0);
  CHECK_EQ(VLNupdatemodel(f.model), 0);
  check_reads(f.model, Dense{{1, 4, 0, 0}, {2, 0, 0, 0}, {0, 0, 0, 5}}, "empty tail", "row added");
}

TEST(empty_blocks_with_terms_add_nothing) {
  // No rows (columns) to hold the terms: the starts are not read, as before, and nothing changes.
  Fixture f;
  add_columns(f.model, 2);
  int ind[] = {0, 1};
  double val[] = {1.0, 2.0};
  CHECK_EQ(VLNaddconstrs(f.model, 0, 2, nullptr, ind, val, nullptr, nullptr, nullptr), 0);
  CHECK_EQ(
      VLNaddvars(f.model, 0, 2, nullptr, ind, val, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
  CHECK_EQ(VLNupdatemodel(f.model), 0);
  CHECK_EQ(f.num("NumConstrs"), 0);
  CHECK_EQ(f.num("NumVars"), 2);
  CHECK_EQ(f.num("NumNZs"), 0);
}

TEST(rows_added_one_at_a_time_keep_their_terms_as_the_pools_grow) {
  // Enough rows that the term pools and the row records grow far past the sizes the allocator
  // serves from its heap, each row out of order with a repeated column; the copy of the model
  // reads back the same.
  constexpr int kCols = 1000, kManyRows = 40000;
  Fixture f;
  add_columns(f.model, kCols);
  auto row = [](int i, int k) { return (i * 7 + k * 331) % kCols; };
  for (int i = 0; i < kManyRows; ++i) {
    int ind[] = {row(i, 3), row(i, 1), row(i, 2), row(i, 1), row(i, 0)};
    double val[] = {4.0, 1.0, 3.0, 1.0, 0.5 + i};
    CHECK_EQ(VLNaddconstr(f.model, 5, ind, val, '<', 1.0, nullptr), 0);
  }
  CHECK_EQ(VLNupdatemodel(f.model), 0);
  VLNmodel *copy = nullptr;
  CHECK_EQ(VLNcopymodeltoenv(f.model, nullptr, &copy), 0);
  for (VLNmodel *m : {f.model, copy}) {
    int nz = -1;
    CHECK_EQ(VLNgetconstrs(m, &nz, nullptr, nullptr, nullptr, 0, kManyRows), 0);
    CHECK_EQ(nz, 4 * kManyRows);
    std::vector<int> beg(kManyRows), ind(static_cast<size_t>(nz));
    std::vector<double> val(static_cast<size_t>(nz));
    CHECK_EQ(VLNgetconstrs(m, &nz, beg.data(), ind.data(), val.data(), 0, kManyRows), 0);
    for (int i = 0; i < kManyRows; ++i) {
      // The repeated column is added up in its first place; the first-seen order stays.
      const int want_ind[] = {row(i, 3), row(i, 1), row(i, 2), row(i, 0)};
      const double want_val[] = {4.0, 2.0, 3.0, 0.5 + i};
      const size_t b = static_cast<size_t>(beg[static_cast<size_t>(i)]);
      bool same = b == static_cast<size_t>(4 * i);
      for (size_t k = 0; same && k < 4; ++k)
        same = ind[b + k] == want_ind[k] && val[b + k] == want_val[k];
      if (!same) {
        vlntest::report(__FILE__, __LINE__, "row " + std::to_string(i) + " read back differs");
        break;
      }
    }
  }
  VLNfreemodel(copy);
}
