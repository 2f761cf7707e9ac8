// The library's own writers of model files in the LP and the free MPS format.
//
// Names. A name is written as given when every byte of it may stand in a name of the format; any
// other byte is written as '%' and two upper-case hex digits (so "x 1" becomes "x%201"), and '%'
// itself always is, so that the original name can be read back from the file unambiguously. In
// LP files the allowed bytes are letters, digits and !"#$&()/,.;?@_`'{}|~[] (brackets kept, as
// every indexed name has them); a first byte that is a digit or '.' is escaped, and so is the
// first letter of a name that reads as a keyword of the format ("st", "free", "inf", "end", ...).
// In MPS files every printable byte other than the space may stand in a name. Objects without a
// name are written as C<j> (variables), R<i> (constraints), QC<k> and SOS<k>.
//
// Names in the file are unique within their kind (variables; linear and quadratic constraints
// together), since a reader merges objects of one name: an object whose name an earlier one
// already took (or an unnamed one whose C<j>, R<i>, QC<k> an object's own name took) is written
// as its name, "%_" and its generic name, as in "dup%_C3" and "%_C3". No other name holds "%_",
// because an escaped '%' is followed by two hex digits, and the generic name tells them apart.
//
// LP files: the objective (constant and quadratic terms included, the latter as "[ ... ] / 2"),
// rows with sense and right-hand side, range rows as "lower <= terms <= upper", quadratic
// constraints with their "[ ... ]" part, bounds (free, minus infinity, fixed), the sections
// Generals, Binaries and Semi-Continuous (semi-integer variables are in both) and SOS of type
// 1 and 2. MPS files carry the same with OBJSENSE, RANGES, integer markers, the bound types
// FR MI PL BV SC, QUADOBJ, QCMATRIX and SOS.
#include "model_writer.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <unordered_set>

#include "errors.hpp"
#include "strings.hpp"

namespace vln {
namespace {

bool infinite(double v) {
  return std::fabs(v) >= kInf;
}

// The shortest text that reads back as the same double; the library's infinity as "inf".
std::string num(double v) {
  if (v >= kInf) return "inf";
  if (v <= -kInf) return "-inf";
  if (v == 0.0) return "0";
  char buf[40];
  for (int precision = 15; precision <= 17; ++precision) {
    std::snprintf(buf, sizeof buf, "%.*g", precision, v);
    if (std::strtod(buf, nullptr) == v) break;
  }
  return buf;
}

bool lp_name_byte(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!\"#$&()/,.;?@_`'{}|~[]").find(static_cast<char>(c)) !=
         std::string_view::npos;
}

bool mps_name_byte(unsigned char c) {
  return c > ' ' && c < 0x7f && c != '%';
}

bool lp_keyword(const std::string &name) {
  static const char *const kKeywords[] = {"min",      "minimize", "minimise",
                                          "minimum",  "max",      "maximize",
                                          "maximise", "maximum",  "st",
                                          "s.t.",     "st.",      "subject",
                                          "such",     "bound",    "bounds",
                                          "gen",      "general",  "generals",
                                          "bin",      "binary",   "binaries",
                                          "semi",     "semis",    "sos",
                                          "end",      "free",     "semi-continuous",
                                          "inf",      "infinity", "integer",
                                          "integers"};
  std::string l = lower(name);
  for (const char *k : kKeywords)
    if (l == k) return true;
  return false;
}

void escape_byte(std::string &out, unsigned char c) {
  static const char kHex[] = "0123456789ABCDEF";
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 15];
}

std::string escaped(const std::string &name, ModelFormat format) {
  std::string out;
  out.reserve(name.size());
  for (size_t k = 0; k < name.size(); ++k) {
    auto c = static_cast<unsigned char>(name[k]);
    bool keep;
    if (format == ModelFormat::kMps) {
      keep = mps_name_byte(c);
    } else {
      keep = lp_name_byte(c);
      if (k == 0 && ((c >= '0' && c <= '9') || c == '.' || lp_keyword(name))) keep = false;
    }
    if (keep) {
      out += static_cast<char>(c);
    } else {
      escape_byte(out, c);
    }
  }
  return out;
}

// The names of one model as the file shows them.
struct Names {
  std::vector<std::string> cols, rows, qconstrs;
  std::string objective;
  RenamedCounts renamed;

  Names(const Model &m, ModelFormat format, bool generic) {
    cols.reserve(static_cast<size_t>(m.cols.committed));
    rows.reserve(static_cast<size_t>(m.rows.committed));
    qconstrs.reserve(static_cast<size_t>(m.qconstrs.committed));
    auto own_col = [&](int j) -> const std::string & { return m.cols.items[to_size(j)].name; };
    auto own_row = [&](int i) -> const std::string & { return m.rows.items[to_size(i)].name; };
    auto own_qc = [&](int k) -> const std::string & { return m.qconstrs.items[to_size(k)].name; };
    // The stored strings do not move: their vectors have their final room.
    std::unordered_set<std::string_view> taken;
    Picker pick{format, generic, taken};
    pick(own_col, "C", m.cols.committed, cols, renamed.cols);
    taken.clear();
    pick(own_row, "R", m.rows.committed, rows, renamed.constrs);
    pick(own_qc, "QC", m.qconstrs.committed, qconstrs, renamed.constrs);
    // The objective's own label must differ from every constraint's name.
    objective = format == ModelFormat::kLp ? "obj" : "OBJ";
    auto clash = [&](const std::string &s) {
      return std::find(rows.begin(), rows.end(), s) != rows.end() ||
             std::find(qconstrs.begin(), qconstrs.end(), s) != qconstrs.end();
    };
    while (clash(objective)) objective += '_';
  }

 private:
  static size_t to_size(int k) { return static_cast<size_t>(k); }

  // Writes the file names of the first n objects of one kind into `out` (room made): own names
  // first, so that they keep their text where they can, then the generic names of the unnamed
  // ones; a name already taken gets the "%_" form.
  struct Picker {
    ModelFormat format;
    bool generic;
    std::unordered_set<std::string_view> &taken;

    template <class Own>
    void operator()(Own &&own, const char *prefix, int n, std::vector<std::string> &out,
                    int &renamed) const {
      auto label = [&](int k) { return prefix + std::to_string(k); };
      if (generic) {
        for (int k = 0; k < n; ++k) out.push_back(label(k));
        return;
      }
      out.resize(to_size(n));
      // `base` is the escaped own name, empty for an unnamed object.
      auto place = [&](int k, std::string name, const std::string &base) {
        std::string &slot = out[to_size(k)];
        slot = std::move(name);
        if (taken.insert(slot).second) return;
        // "%_" occurs in no name placed so far, and the label is this object's alone.
        slot = base + "%_" + label(k);
        taken.insert(slot);
        ++renamed;
      };
      for (int k = 0; k < n; ++k) {
        if (own(k).empty()) continue;
        std::string name = escaped(own(k), format);
        place(k, name, name);
      }
      for (int k = 0; k < n; ++k)
        if (own(k).empty()) place(k, label(k), std::string());
    }
  };
};

void refuse_unwritable(const Model &m, ModelFormat format) {
  const char *what = nullptr;
  if (m.genconstrs.committed > 0) what = "general constraints";
  if (m.nlconstrs.committed > 0) what = "nonlinear constraints";
  if (!m.nl_obj.empty()) what = "a nonlinear objective";
  if (!m.objn.empty()) what = "multiple objectives";
  for (int j = 0; j < m.cols.committed && what == nullptr; ++j)
    if (m.cols.items[static_cast<size_t>(j)].pwl) what = "piecewise-linear objectives";
  if (what != nullptr)
    fail(VLN_ERROR_NOT_SUPPORTED,
         "Unable to write the model as %s: it has %s, which the format cannot express",
         format == ModelFormat::kLp ? ".lp" : ".mps", what);
}

// The effective bounds of a column: a binary one within [0, 1].
std::pair<double, double> col_bounds(const Column &c) {
  if (c.vtype == VLN_BINARY) return {std::max(c.lb, 0.0), std::min(c.ub, 1.0)};
  return {c.lb, c.ub};
}

// ---- LP ----

// Builds an LP section body, breaking long lines before a term.
class LpLine {
 public:
  explicit LpLine(std::string &out) : out_(out), start_(out.size()) {}
  void put(const std::string &piece) {
    if (out_.size() - start_ + piece.size() > kWidth) {
      out_ += "\n  ";
      start_ = out_.size() - 2;
    }
    out_ += piece;
  }
  void term(double coef, const std::string &name, bool first) {
    std::string sign = coef < 0 ? "- " : (first ? "" : "+ ");
    put(" " + sign + num(std::fabs(coef)) + " " + name);
  }

 private:
  static constexpr size_t kWidth = 250;
  std::string &out_;
  size_t start_;
};

// terms: a line of a term table or a list of terms.
template <class Line>
void lp_linear(LpLine &line, const Line &terms, const Names &n, bool &first) {
  for (const auto &[j, v] : terms) {
    if (v == 0.0) continue;
    line.term(v, n.cols[static_cast<size_t>(j)], first);
    first = false;
  }
}

// "[ a x ^ 2 + b x * y ]" with each value times `scale`; nothing when all values are zero.
void lp_quadratic(LpLine &line, const std::vector<int> &qi, const std::vector<int> &qj,
                  const std::vector<double> &qv, double scale, const Names &n, bool &first) {
  bool any = false;
  for (size_t k = 0; k < qv.size(); ++k) {
    if (qv[k] == 0.0) continue;
    if (!any) line.put(first ? " [" : " + [");
    const std::string &a = n.cols[static_cast<size_t>(qi[k])];
    const std::string &b = n.cols[static_cast<size_t>(qj[k])];
    line.term(scale * qv[k], qi[k] == qj[k] ? a + " ^ 2" : a + " * " + b, !any);
    any = true;
  }
  if (any) {
    line.put(scale == 2.0 ? " ] / 2" : " ]");
    first = false;
  }
}

const char *lp_sense(char s) {
  return s == VLN_LESS_EQUAL ? "<=" : s == VLN_GREATER_EQUAL ? ">=" : "=";
}

std::string write_lp(const Model &m, const Names &n) {
  std::string out = "\\ Model " + escaped(m.name, ModelFormat::kMps) + "\n";
  out += m.sense == VLN_MAXIMIZE ? "Maximize\n" : "Minimize\n";
  out += " " + n.objective + ":";
  {
    LpLine line(out);
    bool first = true;
    for (int j = 0; j < m.cols.committed; ++j) {
      double c = m.cols.items[static_cast<size_t>(j)].obj;
      if (c == 0.0) continue;
      line.term(c, n.cols[static_cast<size_t>(j)], first);
      first = false;
    }
    // Objective terms v x_i x_j are written as (2 v x_i x_j) / 2, the format's own form.
    lp_quadratic(line, m.q_row, m.q_col, m.q_val, 2.0, n, first);
    if (first) {
      line.put(" " + num(m.objcon));
    } else if (m.objcon != 0.0) {
      line.put((m.objcon < 0 ? " - " : " + ") + num(std::fabs(m.objcon)));
    }
  }
  out += "\nSubject To\n";
  for (int i = 0; i < m.rows.committed; ++i) {
    const Row &r = m.rows.items[static_cast<size_t>(i)];
    out += " " + n.rows[static_cast<size_t>(i)] + ":";
    LpLine line(out);
    const bool range = r.sense == VLN_LESS_EQUAL && !infinite(r.lower);
    if (range) line.put(" " + num(r.lower) + " <=");
    bool first = true;
    lp_linear(line, m.rows_view()[static_cast<size_t>(i)], n, first);
    if (first) line.put(n.cols.empty() ? " 0" : " 0 " + n.cols.front());
    line.put(std::string(" ") + lp_sense(r.sense) + " " + num(r.rhs));
    out += "\n";
  }
  for (int k = 0; k < m.qconstrs.committed; ++k) {
    const QConstr &q = m.qconstrs.items[static_cast<size_t>(k)];
    out += " " + n.qconstrs[static_cast<size_t>(k)] + ":";
    LpLine line(out);
    bool first = true;
    lp_linear(line, q.lin, n, first);
    lp_quadratic(line, q.qrow, q.qcol, q.qval, 1.0, n, first);
    if (first) line.put(n.cols.empty() ? " 0" : " 0 " + n.cols.front());
    line.put(std::string(" ") + lp_sense(q.sense) + " " + num(q.rhs));
    out += "\n";
  }

  out += "Bounds\n";
  std::vector<int> generals, binaries, semis;
  for (int j = 0; j < m.cols.committed; ++j) {
    const Column &c = m.cols.items[static_cast<size_t>(j)];
    const std::string &x = n.cols[static_cast<size_t>(j)];
    if (c.vtype == VLN_BINARY) binaries.push_back(j);
    if (c.vtype == VLN_INTEGER || c.vtype == VLN_SEMIINT) generals.push_back(j);
    if (c.vtype == VLN_SEMICONT || c.vtype == VLN_SEMIINT) semis.push_back(j);
    auto [lb, ub] = col_bounds(c);
    if (c.vtype == VLN_BINARY && lb == 0.0 && ub == 1.0) continue;
    if (infinite(lb) && lb < 0 && infinite(ub) && ub > 0) {
      out += " " + x + " free\n";
    } else if (lb == ub) {
      out += " " + x + " = " + num(lb) + "\n";
    } else if (lb == 0.0 && ub >= kInf) {
      // The default bounds.
    } else if (ub >= kInf) {
      out += " " + x + " >= " + num(lb) + "\n";
    } else if (lb == 0.0 && ub >= 0.0) {
      out += " " + x + " <= " + num(ub) + "\n";
    } else {
      out += " " + num(lb) + " <= " + x + " <= " + num(ub) + "\n";
    }
  }
  auto section = [&](const char *title, const std::vector<int> &cols) {
    if (cols.empty()) return;
    out += title;
    out += "\n";
    for (int j : cols) out += " " + n.cols[static_cast<size_t>(j)] + "\n";
  };
  section("Binaries", binaries);
  section("Generals", generals);
  section("Semi-Continuous", semis);
  if (m.sos.committed > 0) {
    out += "SOS\n";
    for (int k = 0; k < m.sos.committed; ++k) {
      const Sos &s = m.sos.items[static_cast<size_t>(k)];
      out += " SOS" + std::to_string(k) + ": S" + std::to_string(s.type) + "::";
      LpLine line(out);
      for (size_t e = 0; e < s.ind.size(); ++e)
        line.put(" " + n.cols[static_cast<size_t>(s.ind[e])] + ":" + num(s.weight[e]));
      out += "\n";
    }
  }
  out += "End\n";
  return out;
}

// ---- MPS ----

char mps_sense(char s) {
  return s == VLN_LESS_EQUAL ? 'L' : s == VLN_GREATER_EQUAL ? 'G' : 'E';
}

void mps_entry(std::string &out, const std::string &a, const std::string &b, double v) {
  out += "    " + a + "  " + b + "  " + num(v) + "\n";
}

void mps_bound(std::string &out, const char *type, const std::string &x, const char *value) {
  out += std::string(" ") + type + " BND  " + x + (value ? std::string("  ") + value : "") + "\n";
}

void mps_bounds(std::string &out, const Column &c, const std::string &x) {
  auto [lb, ub] = col_bounds(c);
  const bool integral = c.vtype != VLN_CONTINUOUS && c.vtype != VLN_SEMICONT;
  if (c.vtype == VLN_SEMICONT || c.vtype == VLN_SEMIINT) {
    if (lb != 0.0) mps_bound(out, "LO", x, num(lb).c_str());
    mps_bound(out, "SC", x, num(ub).c_str());
    return;
  }
  if (c.vtype == VLN_BINARY && lb == 0.0 && ub == 1.0) return mps_bound(out, "BV", x, nullptr);
  const bool lb_inf = lb <= -kInf, ub_inf = ub >= kInf;
  if (lb_inf && ub_inf) return mps_bound(out, "FR", x, nullptr);
  if (!lb_inf && !ub_inf && lb == ub) return mps_bound(out, "FX", x, num(lb).c_str());
  if (lb_inf) {
    mps_bound(out, "MI", x, nullptr);
  } else if (lb != 0.0 || (!ub_inf && ub < 0.0)) {
    mps_bound(out, "LO", x, num(lb).c_str());
  }
  if (!ub_inf) {
    mps_bound(out, "UP", x, num(ub).c_str());
  } else if (integral) {
    // Spelled out: some readers give integer columns without an upper bound the bound 1.
    mps_bound(out, "PL", x, nullptr);
  }
}

std::string write_mps(const Model &m, const Names &n) {
  std::string out = "NAME " + escaped(m.name, ModelFormat::kMps) + "\n";
  if (m.sense == VLN_MAXIMIZE) out += "OBJSENSE\n    MAX\n";
  out += "ROWS\n N  " + n.objective + "\n";
  for (int i = 0; i < m.rows.committed; ++i)
    out += std::string(" ") + mps_sense(m.rows.items[static_cast<size_t>(i)].sense) + "  " +
           n.rows[static_cast<size_t>(i)] + "\n";
  for (int k = 0; k < m.qconstrs.committed; ++k)
    out += std::string(" ") + mps_sense(m.qconstrs.items[static_cast<size_t>(k)].sense) + "  " +
           n.qconstrs[static_cast<size_t>(k)] + "\n";

  // The quadratic constraints' linear parts by column.
  std::vector<std::vector<std::pair<int, double>>> qlin(static_cast<size_t>(m.cols.committed));
  for (int k = 0; k < m.qconstrs.committed; ++k)
    for (const auto &[j, v] : m.qconstrs.items[static_cast<size_t>(k)].lin)
      if (v != 0.0) qlin[static_cast<size_t>(j)].push_back({k, v});

  out += "COLUMNS\n";
  bool in_marker = false;
  int marker = 0;
  for (int j = 0; j < m.cols.committed; ++j) {
    const Column &c = m.cols.items[static_cast<size_t>(j)];
    const std::string &x = n.cols[static_cast<size_t>(j)];
    const bool integral = c.vtype == VLN_BINARY || c.vtype == VLN_INTEGER || c.vtype == VLN_SEMIINT;
    if (integral != in_marker) {
      out += "    MARKER" + std::to_string(marker++) + "  'MARKER'  " +
             (integral ? "'INTORG'" : "'INTEND'") + "\n";
      in_marker = integral;
    }
    bool any = false;
    if (c.obj != 0.0) {
      mps_entry(out, x, n.objective, c.obj);
      any = true;
    }
    for (const auto &[i, v] : m.cols_view()[static_cast<size_t>(j)]) {
      if (i >= m.rows.committed || v == 0.0) continue;
      mps_entry(out, x, n.rows[static_cast<size_t>(i)], v);
      any = true;
    }
    for (const auto &[k, v] : qlin[static_cast<size_t>(j)]) {
      mps_entry(out, x, n.qconstrs[static_cast<size_t>(k)], v);
      any = true;
    }
    // A column without entries still has to be named here.
    if (!any) mps_entry(out, x, n.objective, 0.0);
  }
  if (in_marker) out += "    MARKER" + std::to_string(marker) + "  'MARKER'  'INTEND'\n";

  out += "RHS\n";
  if (m.objcon != 0.0) mps_entry(out, "RHS", n.objective, -m.objcon);
  std::string ranges;
  for (int i = 0; i < m.rows.committed; ++i) {
    const Row &r = m.rows.items[static_cast<size_t>(i)];
    const std::string &name = n.rows[static_cast<size_t>(i)];
    if (r.rhs != 0.0) mps_entry(out, "RHS", name, r.rhs);
    if (r.sense == VLN_LESS_EQUAL && !infinite(r.lower))
      ranges += "    RNG  " + name + "  " + num(r.rhs - r.lower) + "\n";
  }
  for (int k = 0; k < m.qconstrs.committed; ++k) {
    double rhs = m.qconstrs.items[static_cast<size_t>(k)].rhs;
    if (rhs != 0.0) mps_entry(out, "RHS", n.qconstrs[static_cast<size_t>(k)], rhs);
  }
  if (!ranges.empty()) out += "RANGES\n" + ranges;

  out += "BOUNDS\n";
  for (int j = 0; j < m.cols.committed; ++j)
    mps_bounds(out, m.cols.items[static_cast<size_t>(j)], n.cols[static_cast<size_t>(j)]);

  // QUADOBJ lists the upper triangle of Q in c'x + x'Qx/2; a stored term v x_i x_j is
  // Q_ij = Q_ji = v, or Q_ii = 2 v.
  std::vector<std::pair<std::pair<int, int>, double>> q;
  for (size_t k = 0; k < m.q_val.size(); ++k) {
    if (m.q_val[k] == 0.0) continue;
    int a = std::min(m.q_row[k], m.q_col[k]), b = std::max(m.q_row[k], m.q_col[k]);
    q.push_back({{a, b}, a == b ? 2.0 * m.q_val[k] : m.q_val[k]});
  }
  std::sort(q.begin(), q.end());
  if (!q.empty()) {
    out += "QUADOBJ\n";
    for (size_t k = 0; k < q.size(); ++k) {
      double v = q[k].second;
      // (i, j) and (j, i) terms of the store meet here and add up.
      while (k + 1 < q.size() && q[k + 1].first == q[k].first) v += q[++k].second;
      mps_entry(out, n.cols[static_cast<size_t>(q[k].first.first)],
                n.cols[static_cast<size_t>(q[k].first.second)], v);
    }
  }
  // QCMATRIX lists the whole symmetric matrix of x'Qx: a cross term is split between (i, j)
  // and (j, i).
  for (int k = 0; k < m.qconstrs.committed; ++k) {
    const QConstr &qc = m.qconstrs.items[static_cast<size_t>(k)];
    out += "QCMATRIX  " + n.qconstrs[static_cast<size_t>(k)] + "\n";
    for (size_t e = 0; e < qc.qval.size(); ++e) {
      const std::string &a = n.cols[static_cast<size_t>(qc.qrow[e])];
      const std::string &b = n.cols[static_cast<size_t>(qc.qcol[e])];
      if (qc.qrow[e] == qc.qcol[e]) {
        mps_entry(out, a, b, qc.qval[e]);
      } else {
        mps_entry(out, a, b, qc.qval[e] / 2.0);
        mps_entry(out, b, a, qc.qval[e] / 2.0);
      }
    }
  }
  if (m.sos.committed > 0) {
    out += "SOS\n";
    for (int k = 0; k < m.sos.committed; ++k) {
      const Sos &s = m.sos.items[static_cast<size_t>(k)];
      out += " S" + std::to_string(s.type) + " SOS  SOS" + std::to_string(k) + "\n";
      for (size_t e = 0; e < s.ind.size(); ++e)
        out += "    " + n.cols[static_cast<size_t>(s.ind[e])] + "  " + num(s.weight[e]) + "\n";
    }
  }
  out += "ENDATA\n";
  return out;
}

}  // namespace

std::string write_model_file(const Model &m, ModelFormat format, bool generic,
                             RenamedCounts &renamed) {
  refuse_unwritable(m, format);
  Names names(m, format, generic);
  renamed = names.renamed;
  return format == ModelFormat::kLp ? write_lp(m, names) : write_mps(m, names);
}

}  // namespace vln
