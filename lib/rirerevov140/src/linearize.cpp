// The linearised model: every product with a binary factor, in the objective and in quadratic
// constraints, replaced by a column of its own tied to its factors by linear rows.
#include "linearize.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "errors.hpp"

namespace vln {
namespace {

// A column as a factor of products: binary (values 0 and 1 only) or within [lb, ub], the
// smallest interval holding every value it may take.
struct Factor {
  bool binary;
  double lb, ub;
};

Factor factor_of(const Column &c) {
  switch (c.vtype) {
    case VLN_BINARY:
      return {true, std::max(c.lb, 0.0), std::min(c.ub, 1.0)};
    case VLN_INTEGER:
      return {c.lb >= 0.0 && c.ub <= 1.0, c.lb, c.ub};
    case VLN_SEMICONT:
    case VLN_SEMIINT:
      // 0, or a value in [lb, ub].
      return {false, std::min(c.lb, 0.0), std::max(c.ub, 0.0)};
    default:
      return {false, c.lb, c.ub};
  }
}

// Narrows each factor's interval to what the linear rows imply, given the other columns'
// intervals, over a few rounds: a product's rows then hold its column with the smallest M that
// is exact (x <= 7 as a row, not x's bound of 1e6), and a factor that only rows bound gets rows
// instead of indicator constraints.
void narrow_by_rows(const Model &c, std::vector<Factor> &f) {
  const TermTable &rows = c.rows_view();
  const int ncols = c.cols.committed;
  // The least value of a x over the factor's interval (the greatest is minus that of -a x), or
  // nullopt when there is none.
  auto least = [&](int j, double a) -> std::optional<long double> {
    const Factor &x = f[static_cast<size_t>(j)];
    double b = a > 0 ? x.lb : x.ub;
    if (std::fabs(b) >= kInf) return std::nullopt;
    return static_cast<long double>(a) * b;
  };
  // Narrows column j to a x <= side - rest (at_most) or a x >= side - rest, rest the sum of
  // `terms` values of the given total size. The sum's rounding is no more than a unit of that
  // size per term, by which the bound is widened: a bound rounded too tight would cut off
  // feasible points.
  auto narrow = [&](size_t j, double a, bool at_most, double side, long double rest,
                    long double size, size_t terms) {
    const bool upper = at_most == (a > 0);
    long double widen = static_cast<long double>(terms + 2) *
                        std::numeric_limits<long double>::epsilon() * (std::fabs(side) + size) /
                        std::fabs(a);
    double v = static_cast<double>((side - rest) / a + (upper ? widen : -widen));
    const char t = c.cols.items[j].vtype;
    if (t == VLN_BINARY || t == VLN_INTEGER || t == VLN_SEMIINT)
      v = upper ? std::floor(v + 1e-6) : std::ceil(v - 1e-6);
    double &b = upper ? f[j].ub : f[j].lb;
    // A bound moves only by more than rounding, so that the rounds come to an end.
    if (!(upper ? v < b : v > b) || std::fabs(b - v) <= 1e-9 * std::max(1.0, std::fabs(v)))
      return false;
    b = v;
    return true;
  };
  for (int round = 0; round < 8; ++round) {
    bool changed = false;
    for (int i = 0; i < c.rows.committed; ++i) {
      const Row &r = c.rows.items[static_cast<size_t>(i)];
      const double up = r.sense == VLN_GREATER_EQUAL ? kInf : r.rhs;
      const double lo = r.sense == VLN_LESS_EQUAL ? r.lower : r.rhs;
      // The row's least and greatest activity: the sum of the finite terms (and of their sizes)
      // and the count of the unbounded ones.
      long double min_sum = 0, max_sum = 0, min_size = 0, max_size = 0;
      int min_open = 0, max_open = 0;
      const TermSpan terms = rows[static_cast<size_t>(i)];
      for (const Term &t : terms) {
        if (t.first >= ncols || t.second == 0.0) continue;
        auto l = least(t.first, t.second), h = least(t.first, -t.second);
        if (l) {
          min_sum += *l;
          min_size += std::fabs(*l);
        } else {
          ++min_open;
        }
        if (h) {
          max_sum -= *h;
          max_size += std::fabs(*h);
        } else {
          ++max_open;
        }
      }
      // a x <= up - (the least of the others), a x >= lo - (the greatest of the others).
      for (const Term &t : terms) {
        if (t.first >= ncols || t.second == 0.0) continue;
        const size_t j = static_cast<size_t>(t.first);
        const double a = t.second;
        auto l = least(t.first, a), h = least(t.first, -a);
        if (up < kInf && min_open == (l ? 0 : 1))
          changed |= narrow(j, a, true, up, l ? min_sum - *l : min_sum, min_size, terms.size());
        if (lo > -kInf && max_open == (h ? 0 : 1))
          changed |= narrow(j, a, false, lo, h ? max_sum + *h : max_sum, max_size, terms.size());
      }
    }
    if (!changed) break;
  }
}

// Linear terms by column, summed as they come.
using TermSum = std::map<int, double>;

class Linearizer {
 public:
  explicit Linearizer(Model &c) : c_(c), factors_(static_cast<size_t>(c.cols.committed)) {
    for (size_t j = 0; j < factors_.size(); ++j) factors_[j] = factor_of(c.cols.items[j]);
    narrow_by_rows(c, factors_);
  }

  // Adds the linear form of v * x_i * x_j to out; `where` names the expression for a refusal.
  void product(int i, int j, double v, TermSum &out, const std::string &where) {
    if (v == 0.0) return;
    if (i > j) std::swap(i, j);
    const Factor &a = factor(i), &b = factor(j);
    if (i == j) {
      // x * x = x for a binary x.
      if (!a.binary)
        fail(VLN_ERROR_NOT_SUPPORTED,
             "Unable to create linearized model: the square of %s in %s has no binary factor "
             "and cannot be linearized exactly",
             col_label(c_, i).c_str(), where.c_str());
      out[i] += v;
      return;
    }
    if (!a.binary && !b.binary)
      fail(VLN_ERROR_NOT_SUPPORTED,
           "Unable to create linearized model: the product %s * %s in %s has no binary factor "
           "and cannot be linearized exactly",
           col_label(c_, i).c_str(), col_label(c_, j).c_str(), where.c_str());
    out[column_for(i, j)] += v;
  }

 private:
  const Factor &factor(int j) const { return factors_[static_cast<size_t>(j)]; }

  // The column z = x_i * x_j (i < j), made with its rows at its first use.
  int column_for(int i, int j) {
    auto [it, added] = made_.emplace(std::make_pair(i, j), -1);
    if (!added) return it->second;
    std::string name = col_label(c_, i) + "*" + col_label(c_, j);
    // Room for the suffixes of its rows.
    if (name.size() > VLN_MAX_NAMELEN - 4) name.resize(VLN_MAX_NAMELEN - 4);
    int bin = factor(i).binary ? i : j, other = bin == i ? j : i;
    const Factor &x = factor(other);
    int z;
    if (x.binary) {
      // z = b * x for binaries: z <= b, z <= x, z >= b + x - 1.
      z = add_column(0.0, 1.0, name);
      row(name, "_1", {{z, 1.0}, {bin, -1.0}}, VLN_LESS_EQUAL, 0.0);
      row(name, "_2", {{z, 1.0}, {other, -1.0}}, VLN_LESS_EQUAL, 0.0);
      row(name, "_3", {{z, 1.0}, {bin, -1.0}, {other, -1.0}}, VLN_GREATER_EQUAL, -1.0);
    } else if (std::fabs(x.lb) < kInf && std::fabs(x.ub) < kInf) {
      // z = b * x for x in [L, U]: L b <= z <= U b holds z at 0 when b is 0, and
      // x - U (1 - b) <= z <= x - L (1 - b) holds it at x when b is 1.
      double lo = x.lb, up = x.ub;
      z = add_column(std::min(lo, 0.0), std::max(up, 0.0), name);
      row(name, "_1", {{z, 1.0}, {bin, -up}}, VLN_LESS_EQUAL, 0.0);
      row(name, "_2", {{z, 1.0}, {bin, -lo}}, VLN_GREATER_EQUAL, 0.0);
      row(name, "_3", {{z, 1.0}, {other, -1.0}, {bin, -lo}}, VLN_LESS_EQUAL, -lo);
      row(name, "_4", {{z, 1.0}, {other, -1.0}, {bin, -up}}, VLN_GREATER_EQUAL, -up);
    } else {
      // Without both bounds no row can switch z between 0 and x: indicator constraints do.
      z = add_column(-kInf, kInf, name);
      indicator(name + "_off", bin, 0, {{z, 1.0}});
      indicator(name + "_on", bin, 1, {{z, 1.0}, {other, -1.0}});
    }
    it->second = z;
    return z;
  }

  int add_column(double lb, double ub, const std::string &name) {
    return c_.add_column(0.0, lb, ub, VLN_CONTINUOUS, name.c_str(), 0, nullptr, nullptr);
  }

  void row(const std::string &name, const char *suffix, const Terms &terms, char sense,
           double rhs) {
    std::vector<int> ind;
    std::vector<double> val;
    for (const Term &t : terms) {
      if (t.second == 0.0) continue;
      ind.push_back(t.first);
      val.push_back(t.second);
    }
    c_.add_row(static_cast<int>(ind.size()), ind.data(), val.data(), sense, rhs,
               (name + suffix).c_str());
  }

  void indicator(const std::string &name, int bin, int value, Terms terms) {
    GenConstr g;
    g.type = VLN_GENCONSTR_INDICATOR;
    g.name = name;
    g.binvar = bin;
    g.binval = value;
    g.terms = std::move(terms);
    g.sense = VLN_EQUAL;
    g.rhs = 0.0;
    c_.genconstrs.items.push_back(std::move(g));
  }

  Model &c_;
  std::vector<Factor> factors_;
  std::map<std::pair<int, int>, int> made_;
};

void refuse_nonlinear(const Model &c) {
  const char *what = nullptr;
  if (c.nlconstrs.size() > 0) what = "nonlinear constraints";
  if (!c.nl_obj.empty()) what = "a nonlinear objective";
  for (const GenConstr &g : c.genconstrs.items)
    if (g.type == VLN_GENCONSTR_NL || g.type >= VLN_GENCONSTR_POLY)
      what = "nonlinear general constraints";
  if (what != nullptr)
    fail(VLN_ERROR_NOT_SUPPORTED,
         "Unable to create linearized model: the model has %s, which this library cannot "
         "linearize",
         what);
}

}  // namespace

void linearize(Model &c) {
  refuse_nonlinear(c);
  Linearizer lin(c);
  // Every product is linearised before the model changes, so that a refusal finds it as it was.
  TermSum objective;
  for (size_t k = 0; k < c.q_val.size(); ++k)
    lin.product(c.q_row[k], c.q_col[k], c.q_val[k], objective, "the objective");
  struct NewRow {
    TermSum terms;
    char sense;
    double rhs;
    std::string name;
  };
  std::vector<NewRow> rows;
  for (int q = 0; q < c.qconstrs.committed; ++q) {
    const QConstr &qc = c.qconstrs.items[static_cast<size_t>(q)];
    NewRow r{{}, qc.sense, qc.rhs, qc.name};
    for (const Term &t : qc.lin) r.terms[t.first] += t.second;
    std::string where = "quadratic constraint " + (qc.name.empty() ? std::to_string(q) : qc.name);
    for (size_t k = 0; k < qc.qval.size(); ++k)
      lin.product(qc.qrow[k], qc.qcol[k], qc.qval[k], r.terms, where);
    rows.push_back(std::move(r));
  }

  for (const auto &[j, v] : objective) c.cols.items[static_cast<size_t>(j)].obj += v;
  c.clear_q();
  // The quadratic constraints become linear rows after the model's own ones.
  c.qconstrs = Store<QConstr>();
  for (const NewRow &r : rows) {
    std::vector<int> ind;
    std::vector<double> val;
    for (const auto &[j, v] : r.terms) {
      if (v == 0.0) continue;
      ind.push_back(j);
      val.push_back(v);
    }
    c.add_row(static_cast<int>(ind.size()), ind.data(), val.data(), r.sense, r.rhs, r.name.c_str());
  }
}

}  // namespace vln
