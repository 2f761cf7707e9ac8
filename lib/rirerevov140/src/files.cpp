// Files: model files (LP, MPS), and the library's own text formats for
// solutions, starts, hints, priorities, bases, parameters and attributes; optional gzip.
//
// Formats. A suffix chooses the kind, matched without regard to case, optionally followed by a
// compression suffix (only ".gz" is written and read; ".bz2", ".zip", ".7z" and ".xz" are
// recognised and refused):
//   .lp .mps        the committed model, through the library's own writer (model_writer.cpp;
//                   written only);
//   .rlp .rew       the same with generic names C<j> and R<i> (written only);
//   .dua .dlp .ilp .opb  recognised as model files, refused;
//   .sol            "name value" lines of the current solution (read back as start values);
//   .mst            "name value" lines of start values (the solution when there is one);
//   .hnt            "name value priority" lines of variable hints;
//   .ord            "name priority" lines of branching priorities;
//   .bas            a basis in the MPS basis format (XU, XL, UL, LL records);
//   .prm            "Name value" lines of the parameters that differ from their defaults;
//   .attr           a JSON object with the settable attributes of the model and its objects;
//   .json           the JSON solution (written only).
// In line formats '#' starts a comment line, and a name is everything before the trailing
// numbers, so names may hold spaces. Files are read a line at a time; a line longer than
// kMaxLineBytes (1 MiB) is refused, and so is an attribute file beyond the limit stated at
// kAttrFileBase. A compressed file that ends early is refused. A variable without a name is
// written as C<index> and a constraint as R<index>; such a name is accepted on reading for an
// unnamed object. Reading queues attribute writes like the attribute calls (applied by the next
// commit); a file is read whole before anything is queued, so a file that fails part-way (cut
// short included) queues nothing.
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "attr_table.hpp"
#include "boundary.hpp"
#include "json.hpp"
#include "model_writer.hpp"
#include "strings.hpp"
#include "text_reader.hpp"

namespace vln {
namespace {

// An attribute file is one JSON document, so it is held whole while it is parsed: it may hold
// up to kAttrFileBase bytes plus kAttrFilePerObject bytes for each object of the model.
constexpr size_t kAttrFileBase = size_t{64} << 20;
constexpr size_t kAttrFilePerObject = 4096;

enum class FileKind {
  kUnknown,
  kLp,
  kMps,
  kRlp,         // LP with generic names
  kRew,         // MPS with generic names
  kOtherModel,  // model formats recognised but not written (dual, IIS and pseudo-boolean files)
  kSol,
  kMst,
  kHnt,
  kOrd,
  kBas,
  kPrm,
  kAttr,
  kJson
};

struct FileName {
  FileKind kind = FileKind::kUnknown;
  std::string compression;  // ".gz", ".bz2", ... or empty
  std::string suffix;       // without the compression suffix, lower case, with its dot
};

FileName classify(const char *filename) {
  FileName f;
  if (filename == nullptr) return f;
  std::string name = lower(filename);
  auto ends_with = [&](std::string_view s) {
    return name.size() > s.size() && name.compare(name.size() - s.size(), s.size(), s) == 0;
  };
  for (const char *z : {".gz", ".bz2", ".zip", ".7z", ".xz"}) {
    if (ends_with(z)) {
      f.compression = z;
      name.resize(name.size() - f.compression.size());
      break;
    }
  }
  size_t dot = name.rfind('.');
  size_t slash = name.find_last_of("/\\");
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return f;
  f.suffix = name.substr(dot);
  static const std::pair<const char *, FileKind> kinds[] = {
      {".lp", FileKind::kLp},          {".mps", FileKind::kMps},
      {".rlp", FileKind::kRlp},        {".rew", FileKind::kRew},
      {".dua", FileKind::kOtherModel}, {".dlp", FileKind::kOtherModel},
      {".ilp", FileKind::kOtherModel}, {".opb", FileKind::kOtherModel},
      {".sol", FileKind::kSol},        {".mst", FileKind::kMst},
      {".hnt", FileKind::kHnt},        {".ord", FileKind::kOrd},
      {".bas", FileKind::kBas},        {".prm", FileKind::kPrm},
      {".attr", FileKind::kAttr},      {".json", FileKind::kJson}};
  for (const auto &[s, k] : kinds)
    if (f.suffix == s && dot > 0 && name[dot - 1] != '/' && name[dot - 1] != '\\') f.kind = k;
  return f;
}

bool is_model_kind(FileKind k) {
  return k == FileKind::kLp || k == FileKind::kMps || k == FileKind::kRlp || k == FileKind::kRew ||
         k == FileKind::kOtherModel;
}

bool is_attr_kind(FileKind k) {
  return k == FileKind::kSol || k == FileKind::kMst || k == FileKind::kHnt || k == FileKind::kOrd ||
         k == FileKind::kBas || k == FileKind::kAttr || k == FileKind::kJson;
}

const FileName &checked(const char *filename, const FileName &f) {
  if (filename == nullptr) fail(VLN_ERROR_NULL_ARGUMENT, "Null file name");
  if (*filename == '\0') fail(VLN_ERROR_INVALID_ARGUMENT, "Empty file name");
  if (f.kind == FileKind::kUnknown)
    fail(VLN_ERROR_INVALID_ARGUMENT,
         "Unknown file type for file '%s' (the suffix chooses it: .lp, .mps, .sol, .mst, .hnt, "
         ".ord, .bas, .prm, .attr or .json, optionally followed by .gz)",
         filename);
  if (!f.compression.empty() && f.compression != ".gz")
    fail(VLN_ERROR_NOT_SUPPORTED,
         "Unable to use file '%s': %s compression is not supported (use .gz)", filename,
         f.compression.c_str());
  return f;
}

// ---- raw file access: the name is opened exactly as given ----

void write_text(const char *filename, bool gzip, const std::string &text) {
  if (gzip) {
    gzFile g = gzopen(filename, "wb");
    if (g == nullptr) fail(VLN_ERROR_FILE_WRITE, "Unable to open file '%s' for writing", filename);
    size_t done = 0;
    bool ok = true;
    while (ok && done < text.size()) {
      unsigned chunk = static_cast<unsigned>(std::min<size_t>(text.size() - done, 1u << 20));
      ok = gzwrite(g, text.data() + done, chunk) == static_cast<int>(chunk);
      done += chunk;
    }
    if (gzclose(g) != Z_OK) ok = false;
    if (!ok) fail(VLN_ERROR_FILE_WRITE, "Unable to write file '%s'", filename);
    return;
  }
  std::FILE *f = std::fopen(filename, "wb");
  if (f == nullptr) fail(VLN_ERROR_FILE_WRITE, "Unable to open file '%s' for writing", filename);
  bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  if (std::fclose(f) != 0) ok = false;
  if (!ok) fail(VLN_ERROR_FILE_WRITE, "Unable to write file '%s'", filename);
}

// ---- names ----

}  // namespace

std::string col_label(const Model &m, int j) {
  const std::string &n = m.cols.items[static_cast<size_t>(j)].name;
  return n.empty() ? "C" + std::to_string(j) : n;
}

std::string row_label(const Model &m, int i) {
  const std::string &n = m.rows.items[static_cast<size_t>(i)].name;
  return n.empty() ? "R" + std::to_string(i) : n;
}

namespace {

// Index by label over the stored objects (pending ones included); the first of equal names wins.
class Labels {
 public:
  Labels(const Model &m, bool columns) {
    int n = columns ? m.cols.size() : m.rows.size();
    for (int k = 0; k < n; ++k) map_.emplace(columns ? col_label(m, k) : row_label(m, k), k);
  }
  int find(const std::string &label) const {
    auto it = map_.find(label);
    return it == map_.end() ? -1 : it->second;
  }

 private:
  std::unordered_map<std::string, int> map_;
};

// ---- line formats ----

std::string number(double v) {
  if (v >= kInf) return "inf";
  if (v <= -kInf) return "-inf";
  return format("%.17g", v);
}

struct Line {
  std::string name;
  std::vector<double> values;
};

std::string trim(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\r");
  if (b == std::string_view::npos) return std::string();
  size_t e = s.find_last_not_of(" \t\r");
  return std::string(s.substr(b, e - b + 1));
}

// One line of "name v1 ... vk": the last k fields are numbers, the rest is the name. False for
// a blank or comment line.
bool parse_line(const std::string &raw, size_t k, const TextReader &in, const char *filename,
                Line &line) {
  std::string s = trim(raw);
  if (s.empty() || s[0] == '#') return false;
  const int lineno = in.line_number();
  line.values.assign(k, 0.0);
  for (size_t f = k; f-- > 0;) {
    size_t sp = s.find_last_of(" \t");
    if (sp == std::string::npos)
      fail(VLN_ERROR_FILE_READ, "Line %d of file '%s' needs a name and %zu value%s", lineno,
           filename, k, k == 1 ? "" : "s");
    std::string field = s.substr(sp + 1);
    char *end = nullptr;
    double v = std::strtod(field.c_str(), &end);
    if (field.empty() || *end != '\0' || std::isnan(v))
      fail(VLN_ERROR_FILE_READ, "Line %d of file '%s': '%s' is not a number", lineno, filename,
           field.c_str());
    line.values[f] = v;
    s = trim(s.substr(0, sp));
  }
  line.name = std::move(s);
  return true;
}

// Queued attribute writes are undone when a later part of the same file fails.
class WriteBatch {
 public:
  explicit WriteBatch(Model &m) : m_(m), mark_(m.pending_writes.size()) {}
  ~WriteBatch() {
    if (!done_) m_.pending_writes.resize(mark_);
  }
  WriteBatch(const WriteBatch &) = delete;
  WriteBatch &operator=(const WriteBatch &) = delete;
  void commit() { done_ = true; }

  // Runs a public attribute call on this model (the lock is recursive) and turns its failure
  // into an exception carrying the model's text.
  void check(int code) {
    if (code != 0) {
      std::string text = m_.error.c_str();
      fail(code, "%s", text.c_str());
    }
  }

 private:
  Model &m_;
  size_t mark_;
  bool done_ = false;
};

void set_dbl_list(Model &m, WriteBatch &b, const char *attr, const std::vector<int> &ind,
                  const std::vector<double> &val) {
  if (ind.empty()) return;
  b.check(
      VLNsetdblattrlist(handle_of(&m), attr, static_cast<int>(ind.size()), ind.data(), val.data()));
}

void set_int_list(Model &m, WriteBatch &b, const char *attr, const std::vector<int> &ind,
                  const std::vector<int> &val) {
  if (ind.empty()) return;
  b.check(
      VLNsetintattrlist(handle_of(&m), attr, static_cast<int>(ind.size()), ind.data(), val.data()));
}

int attr_id(const char *name) {
  int id = find_attr(name);
  if (id < 0) fail(VLN_ERROR_INTERNAL, "Attribute '%s' is missing from the table", name);
  return id;
}

double stored_value(const Model &m, int id, int idx) {
  const AttrDef &d = attr_def(id);
  if (d.get_num != nullptr) return d.get_num(m, idx);
  return with_store(m, d.kind, [&](const auto &s) { return s.extra(id, idx, d.extra_default); });
}

// Column values given by name; unknown names are skipped and reported in the log. The whole
// file is read before anything is queued; of repeated names the last line counts, so what is
// held stays within the model's size whatever the file's length.
void read_column_values(Model &m, TextReader &in, const char *filename, size_t k,
                        const std::vector<const char *> &attrs) {
  Labels labels(m, true);
  std::vector<int> line_of(static_cast<size_t>(m.cols.size()), -1);
  std::vector<int> ind;
  std::vector<std::vector<double>> vals(k);
  int unknown = 0;
  std::string raw;
  Line l;
  while (in.next_line(raw)) {
    if (!parse_line(raw, k, in, filename, l)) continue;
    int j = labels.find(l.name);
    if (j < 0) {
      ++unknown;
      continue;
    }
    int &at = line_of[static_cast<size_t>(j)];
    if (at < 0) {
      at = static_cast<int>(ind.size());
      ind.push_back(j);
      for (size_t f = 0; f < k; ++f) vals[f].push_back(0.0);
    }
    for (size_t f = 0; f < k; ++f) vals[f][static_cast<size_t>(at)] = l.values[f];
  }
  WriteBatch b(m);
  for (size_t f = 0; f < k; ++f) {
    int id = attr_id(attrs[f]);
    if (attr_def(id).dtype == kIntType) {
      std::vector<int> iv;
      for (double v : vals[f]) {
        if (v != std::trunc(v) || std::fabs(v) > 2147483647.0)
          fail(VLN_ERROR_FILE_READ, "File '%s': value %g of %s is not an integer", filename, v,
               attrs[f]);
        iv.push_back(static_cast<int>(v));
      }
      set_int_list(m, b, attrs[f], ind, iv);
    } else {
      set_dbl_list(m, b, attrs[f], ind, vals[f]);
    }
  }
  b.commit();
  if (unknown > 0)
    m.env->log(format("Ignored %d unknown variable name%s in file '%s'", unknown,
                      unknown == 1 ? "" : "s", filename));
}

// ---- writers ----

std::string write_solution_lines(const Model &m) {
  if (!m.solution || m.solution->solcount == 0)
    fail(VLN_ERROR_DATA_NOT_AVAILABLE, "Unable to write solution file: no solution is available");
  const Solution &s = *m.solution;
  std::string out =
      "# Solution for model " + m.name + "\n# Objective value = " + number(s.objval) + "\n";
  for (size_t j = 0; j < s.x.size(); ++j)
    out += col_label(m, static_cast<int>(j)) + " " + number(s.x[j]) + "\n";
  return out;
}

std::string write_start_lines(const Model &m) {
  std::string out = "# MIP start\n";
  if (m.solution && m.solution->solcount > 0) {
    const Solution &s = *m.solution;
    for (size_t j = 0; j < s.x.size(); ++j)
      out += col_label(m, static_cast<int>(j)) + " " + number(s.x[j]) + "\n";
    return out;
  }
  int id = attr_id("Start");
  for (int j = 0; j < m.cols.committed; ++j) {
    double v = stored_value(m, id, j);
    if (v != VLN_UNDEFINED) out += col_label(m, j) + " " + number(v) + "\n";
  }
  return out;
}

std::string write_hint_lines(const Model &m) {
  int val = attr_id("VarHintVal"), pri = attr_id("VarHintPri");
  std::string out = "# Variable hints\n";
  for (int j = 0; j < m.cols.committed; ++j) {
    double v = stored_value(m, val, j);
    if (v != VLN_UNDEFINED)
      out += col_label(m, j) + " " + number(v) + " " + number(stored_value(m, pri, j)) + "\n";
  }
  return out;
}

std::string write_order_lines(const Model &m) {
  int pri = attr_id("BranchPriority");
  std::string out = "# Branching priorities\n";
  for (int j = 0; j < m.cols.committed; ++j) {
    double v = stored_value(m, pri, j);
    if (v != 0.0) out += col_label(m, j) + " " + number(v) + "\n";
  }
  return out;
}

std::string write_basis(const Model &m) {
  int vb = attr_id("VBasis"), cb = attr_id("CBasis");
  bool available = (m.solution && m.solution->has_basis) || m.cols.extras.count(vb) > 0 ||
                   m.rows.extras.count(cb) > 0;
  if (!available)
    fail(VLN_ERROR_DATA_NOT_AVAILABLE, "Unable to write basis file: no basis is available");
  std::vector<int> basic_cols, nonbasic_rows;
  for (int j = 0; j < m.cols.committed; ++j)
    if (stored_value(m, vb, j) == VLN_BASIC) basic_cols.push_back(j);
  for (int i = 0; i < m.rows.committed; ++i)
    if (stored_value(m, cb, i) != VLN_BASIC) nonbasic_rows.push_back(i);
  // Each basic column displaces one row from the slack basis; the format pairs them.
  if (basic_cols.size() != nonbasic_rows.size())
    fail(VLN_ERROR_DATA_NOT_AVAILABLE,
         "Unable to write basis file: the basis is not valid (%zu basic variables but %zu "
         "nonbasic constraints)",
         basic_cols.size(), nonbasic_rows.size());
  std::string out = "NAME " + (m.name.empty() ? std::string("model") : m.name) + "\n";
  for (size_t k = 0; k < basic_cols.size(); ++k) {
    int i = nonbasic_rows[k];
    bool upper = stored_value(m, cb, i) == VLN_NONBASIC_UPPER;
    out += std::string(upper ? " XU " : " XL ") + col_label(m, basic_cols[k]) + " " +
           row_label(m, i) + "\n";
  }
  for (int j = 0; j < m.cols.committed; ++j)
    if (stored_value(m, vb, j) == VLN_NONBASIC_UPPER) out += " UL " + col_label(m, j) + "\n";
  out += "ENDATA\n";
  return out;
}

void read_basis(Model &m, TextReader &in, const char *filename) {
  Labels cols(m, true), rows(m, false);
  std::vector<int> vbasis(static_cast<size_t>(m.cols.size()), VLN_NONBASIC_LOWER);
  std::vector<int> cbasis(static_cast<size_t>(m.rows.size()), VLN_BASIC);
  std::string raw;
  bool ended = false;
  // Lines after ENDATA are ignored but still read, so that a damaged end is noticed.
  while (in.next_line(raw)) {
    if (ended) continue;
    const int lineno = in.line_number();
    std::istringstream fields(raw);
    std::string kind, a, b;
    fields >> kind;
    if (kind.empty() || kind[0] == '*' || kind[0] == '#' || kind == "NAME") continue;
    if (kind == "ENDATA") {
      ended = true;
      continue;
    }
    fields >> a >> b;
    int j = cols.find(a);
    if (j < 0)
      fail(VLN_ERROR_FILE_READ, "Line %d of basis file '%s': unknown variable '%s'", lineno,
           filename, a.c_str());
    if (kind == "XU" || kind == "XL") {
      int i = rows.find(b);
      if (i < 0)
        fail(VLN_ERROR_FILE_READ, "Line %d of basis file '%s': unknown constraint '%s'", lineno,
             filename, b.c_str());
      vbasis[static_cast<size_t>(j)] = VLN_BASIC;
      cbasis[static_cast<size_t>(i)] = kind == "XU" ? VLN_NONBASIC_UPPER : VLN_NONBASIC_LOWER;
    } else if (kind == "UL" || kind == "LL") {
      vbasis[static_cast<size_t>(j)] = kind == "UL" ? VLN_NONBASIC_UPPER : VLN_NONBASIC_LOWER;
    } else {
      fail(VLN_ERROR_FILE_READ, "Line %d of basis file '%s': unknown record '%s'", lineno, filename,
           kind.c_str());
    }
  }
  std::vector<int> ci(vbasis.size()), ri(cbasis.size());
  for (size_t k = 0; k < ci.size(); ++k) ci[k] = static_cast<int>(k);
  for (size_t k = 0; k < ri.size(); ++k) ri[k] = static_cast<int>(k);
  WriteBatch batch(m);
  set_int_list(m, batch, "VBasis", ci, vbasis);
  set_int_list(m, batch, "CBasis", ri, cbasis);
  batch.commit();
}

std::string write_params(const Model &m) {
  std::lock_guard lock(m.env->mutex);
  std::string out = "# Parameter settings\n";
  for (int p = 0; p < num_params(); ++p) {
    const ParamDef &d = param_def(p);
    const ParamValue &v = m.env->params[static_cast<size_t>(p)];
    if (d.type == kIntType && v.i != static_cast<int>(d.def))
      out += format("%s %d\n", d.name, v.i);
    else if (d.type == kDblType && v.d != d.def)
      out += std::string(d.name) + " " + number(v.d) + "\n";
    else if (d.type == kStrType && v.s != d.sdef && !v.s.empty())
      out += std::string(d.name) + " " + v.s + "\n";
  }
  return out;
}

void read_params(Model &m, TextReader &in, const char *filename) {
  // Applied to a scratch copy first, so that a bad line changes nothing.
  Env scratch;
  {
    std::lock_guard lock(m.env->mutex);
    scratch.params = m.env->params;
  }
  std::string raw;
  int unknown = 0;
  while (in.next_line(raw)) {
    const int lineno = in.line_number();
    std::string s = trim(raw);
    if (s.empty() || s[0] == '#') continue;
    size_t sp = s.find_first_of(" \t");
    std::string name = s.substr(0, sp);
    std::string value = sp == std::string::npos ? std::string() : trim(s.substr(sp));
    int p = find_param(name);
    if (p < 0) {
      ++unknown;
      continue;
    }
    try {
      scratch.set_from_text(p, value.c_str());
    } catch (const Error &e) {
      fail(e.code(), "Line %d of parameter file '%s': %s", lineno, filename, e.text().c_str());
    }
  }
  {
    std::lock_guard lock(m.env->mutex);
    m.env->params = std::move(scratch.params);
  }
  // Logged without the environment's lock: the log callback may call into the library.
  if (unknown > 0)
    m.env->log(format("Ignored %d unknown parameter%s in file '%s'", unknown,
                      unknown == 1 ? "" : "s", filename));
}

// ---- attribute files ----

// By ObjKind.
const char *const kKindKeys[kNumObjKinds] = {"Model",    "Vars",       "Constrs",  "SOS",
                                             "QConstrs", "GenConstrs", "NLConstrs"};

// Settable attributes that an attribute file carries: every settable one that is not a
// solution value; values kept outside the model's fields only when one differs from its
// default.
bool carried(const Model &m, const AttrDef &d, int id) {
  if (!d.settable || d.solution) return false;
  // Values of "the objective chosen by ObjNumber" would land on another objective when read
  // back under a different ObjNumber.
  if (std::string_view(d.name).substr(0, 4) == "ObjN") return false;
  // A warm-start basis is carried only once one was given (its reads otherwise show a default).
  if (d.get_num != nullptr && d.set_num == nullptr) {
    return d.kind == kVarKind ? m.cols.extras.count(id) > 0 : m.rows.extras.count(id) > 0;
  }
  if (d.kind == kModelKind || d.get_num != nullptr || d.get_str != nullptr) return true;
  int n = kind_committed(m, d.kind);
  for (int i = 0; i < n; ++i)
    if (stored_value(m, id, i) != d.extra_default) return true;
  return false;
}

void write_attr_value(JsonWriter &w, const Model &m, const AttrDef &d, int id, int idx) {
  if (d.dtype == kStrType) {
    w.str(d.get_str(m, idx));
  } else if (d.dtype == kCharType) {
    w.chr(static_cast<char>(stored_value(m, id, idx)));
  } else {
    w.num(stored_value(m, id, idx));
  }
}

std::string write_attrs(const Model &m) {
  JsonWriter w;
  w.out += '{';
  for (int k = 0; k < kNumObjKinds; ++k) {
    auto kind = static_cast<ObjKind>(k);
    w.key(kKindKeys[kind]);
    w.out += '{';
    int n = kind == kModelKind ? 1 : kind_committed(m, kind);
    for (int id = 0; id < num_attrs(); ++id) {
      const AttrDef &d = attr_def(id);
      if (d.kind != kind || !carried(m, d, id)) continue;
      w.key(d.name);
      if (kind == kModelKind) {
        write_attr_value(w, m, d, id, -1);
        continue;
      }
      w.out += '[';
      for (int i = 0; i < n; ++i) {
        if (i) w.out += ',';
        write_attr_value(w, m, d, id, i);
      }
      w.out += ']';
    }
    w.out += '}';
  }
  w.out += "}\n";
  return w.out;
}

double json_attr_number(const JsonValue &v, const AttrDef &d, const char *filename) {
  if (d.dtype == kCharType && v.is_string() && v.text.size() == 1) return v.text[0];
  if (v.is_number()) return v.number;
  fail(VLN_ERROR_FILE_READ, "Attribute file '%s': a value of '%s' has the wrong type", filename,
       d.name);
}

// The largest attribute file read: a fixed allowance and a share for every object of the model,
// so that a model's own attribute file always fits while a file far beyond any model is refused
// before it is held whole.
size_t attr_file_limit(const Model &m) {
  size_t objects = static_cast<size_t>(m.cols.size()) + static_cast<size_t>(m.rows.size()) +
                   static_cast<size_t>(m.sos.size()) + static_cast<size_t>(m.qconstrs.size()) +
                   static_cast<size_t>(m.genconstrs.size()) +
                   static_cast<size_t>(m.nlconstrs.size());
  return kAttrFileBase + kAttrFilePerObject * objects;
}

void read_attrs(Model &m, TextReader &in, const char *filename) {
  std::string text = in.rest(attr_file_limit(m), "an attribute file of this model");
  JsonValue doc = parse_json(text, VLN_ERROR_FILE_READ, filename);
  text = std::string();
  if (!doc.is_object())
    fail(VLN_ERROR_FILE_READ, "Attribute file '%s' does not hold a JSON object", filename);
  WriteBatch batch(m);
  VLNmodel *h = handle_of(&m);
  for (int k = 0; k < kNumObjKinds; ++k) {
    auto kind = static_cast<ObjKind>(k);
    const JsonValue *group = doc.find(kKindKeys[kind]);
    if (group == nullptr) continue;
    if (!group->is_object())
      fail(VLN_ERROR_FILE_READ, "Attribute file '%s': '%s' is not an object", filename,
           kKindKeys[kind]);
    for (const auto &[name, value] : group->members) {
      int id = find_attr(name);
      if (id < 0 || attr_def(id).kind != kind || !attr_def(id).settable)
        fail(VLN_ERROR_FILE_READ, "Attribute file '%s': '%s' is not a settable attribute of %s",
             filename, name.c_str(), kKindKeys[kind]);
      const AttrDef &d = attr_def(id);
      if (kind == kModelKind) {
        if (d.dtype == kStrType) {
          if (!value.is_string())
            fail(VLN_ERROR_FILE_READ, "Attribute file '%s': '%s' must be a string", filename,
                 d.name);
          batch.check(VLNsetstrattr(h, d.name, value.text.c_str()));
        } else if (d.dtype == kDblType) {
          batch.check(VLNsetdblattr(h, d.name, json_attr_number(value, d, filename)));
        } else {
          double v = json_attr_number(value, d, filename);
          if (v != std::trunc(v) || std::fabs(v) > 2147483647.0)
            fail(VLN_ERROR_FILE_READ, "Attribute file '%s': '%s' must be an integer", filename,
                 d.name);
          batch.check(VLNsetintattr(h, d.name, static_cast<int>(v)));
        }
        continue;
      }
      int n = kind_committed(m, kind);
      if (!value.is_array() || static_cast<int>(value.items.size()) != n)
        fail(VLN_ERROR_FILE_READ,
             "Attribute file '%s': '%s' must list one value for each of the model's %d %ss",
             filename, d.name, n, kind_name(kind));
      std::vector<int> ind(static_cast<size_t>(n));
      for (int i = 0; i < n; ++i) ind[static_cast<size_t>(i)] = i;
      if (d.dtype == kStrType) {
        std::vector<const char *> texts;
        for (const JsonValue &v : value.items) {
          if (!v.is_string())
            fail(VLN_ERROR_FILE_READ, "Attribute file '%s': '%s' must list strings", filename,
                 d.name);
          texts.push_back(v.text.c_str());
        }
        if (n > 0) batch.check(VLNsetstrattrlist(h, d.name, n, ind.data(), texts.data()));
        continue;
      }
      std::vector<double> nums;
      for (const JsonValue &v : value.items) nums.push_back(json_attr_number(v, d, filename));
      if (n == 0) continue;
      if (d.dtype == kDblType) {
        batch.check(VLNsetdblattrlist(h, d.name, n, ind.data(), nums.data()));
      } else if (d.dtype == kIntType) {
        std::vector<int> iv;
        for (double v : nums) {
          if (v != std::trunc(v) || std::fabs(v) > 2147483647.0)
            fail(VLN_ERROR_FILE_READ, "Attribute file '%s': '%s' must list integers", filename,
                 d.name);
          iv.push_back(static_cast<int>(v));
        }
        batch.check(VLNsetintattrlist(h, d.name, n, ind.data(), iv.data()));
      } else {
        std::vector<char> cv;
        for (double v : nums) cv.push_back(static_cast<char>(v));
        batch.check(VLNsetcharattrlist(h, d.name, n, ind.data(), cv.data()));
      }
    }
  }
  batch.commit();
}

// ---- model files ----

std::string write_model_text(const Model &m, FileKind kind, RenamedCounts &renamed) {
  bool generic = kind == FileKind::kRlp || kind == FileKind::kRew;
  bool lp = kind == FileKind::kLp || kind == FileKind::kRlp;
  return write_model_file(m, lp ? ModelFormat::kLp : ModelFormat::kMps, generic, renamed);
}

// The one line that tells of names the model file could not keep as they are.
void log_renamed(const Model &m, const RenamedCounts &r, const char *filename) {
  if (r.cols == 0 && r.constrs == 0) return;
  m.env->log(
      format("Names taken twice are written apart in file '%s': %d variable%s and %d "
             "constraint%s named <name>%%_<C|R|QC><index> (<name> empty when unnamed)",
             filename, r.cols, r.cols == 1 ? "" : "s", r.constrs, r.constrs == 1 ? "" : "s"));
}

}  // namespace
}  // namespace vln

using namespace vln;

extern "C" {

VLN_API int VLNismodelfile(const char *filename) {
  try {
    return is_model_kind(classify(filename).kind) ? 1 : 0;
  } catch (...) {
    return 0;
  }
}

VLN_API int VLNisattrfile(const char *filename) {
  try {
    return is_attr_kind(classify(filename).kind) ? 1 : 0;
  } catch (...) {
    return 0;
  }
}

VLN_API int VLNwrite(VLNmodel *model, const char *filename) {
  return model_call(model, [&](Model &m) {
    FileName f = classify(filename);
    checked(filename, f);
    std::string text;
    RenamedCounts renamed;
    switch (f.kind) {
      case FileKind::kLp:
      case FileKind::kMps:
      case FileKind::kRlp:
      case FileKind::kRew:
        text = write_model_text(m, f.kind, renamed);
        break;
      case FileKind::kOtherModel:
        fail(VLN_ERROR_NOT_SUPPORTED, "Unable to write file '%s': %s files are not supported",
             filename, f.suffix.c_str());
      case FileKind::kSol:
        text = write_solution_lines(m);
        break;
      case FileKind::kMst:
        text = write_start_lines(m);
        break;
      case FileKind::kHnt:
        text = write_hint_lines(m);
        break;
      case FileKind::kOrd:
        text = write_order_lines(m);
        break;
      case FileKind::kBas:
        text = write_basis(m);
        break;
      case FileKind::kPrm:
        text = write_params(m);
        break;
      case FileKind::kAttr:
        text = write_attrs(m);
        break;
      default:
        text = solution_json(m);
        break;
    }
    write_text(filename, !f.compression.empty(), text);
    log_renamed(m, renamed, filename);
  });
}

VLN_API int VLNread(VLNmodel *model, const char *filename) {
  return model_call(model, [&](Model &m) {
    FileName f = classify(filename);
    checked(filename, f);
    if (is_model_kind(f.kind) || f.kind == FileKind::kJson)
      fail(VLN_ERROR_NOT_SUPPORTED,
           "Unable to read file '%s': %s files cannot be read into an existing model", filename,
           f.suffix.c_str());
    TextReader in(filename);
    switch (f.kind) {
      case FileKind::kSol:
      case FileKind::kMst:
        read_column_values(m, in, filename, 1, {"Start"});
        break;
      case FileKind::kHnt:
        read_column_values(m, in, filename, 2, {"VarHintVal", "VarHintPri"});
        break;
      case FileKind::kOrd:
        read_column_values(m, in, filename, 1, {"BranchPriority"});
        break;
      case FileKind::kBas:
        read_basis(m, in, filename);
        break;
      case FileKind::kPrm:
        read_params(m, in, filename);
        break;
      default:
        read_attrs(m, in, filename);
        break;
    }
  });
}

VLN_API int VLNgetjsonsolution(VLNmodel *model, char **buffP) {
  if (buffP != nullptr) *buffP = nullptr;
  return model_call(model, [&](Model &m) {
    if (buffP == nullptr) fail(VLN_ERROR_NULL_ARGUMENT, "Null buffer pointer");
    std::string text = solution_json(m);
    // Released by the caller with VLNfree.
    auto *out = static_cast<char *>(std::malloc(text.size() + 1));
    if (out == nullptr) throw std::bad_alloc();
    std::memcpy(out, text.c_str(), text.size() + 1);
    *buffP = out;
  });
}

}  // extern "C"
