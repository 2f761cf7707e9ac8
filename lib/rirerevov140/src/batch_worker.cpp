// The batch service's worker: the stored request rebuilt as a model, solved by the library's own
// solve, and its JSON solution.
#include "batch_worker.hpp"

#include <cmath>
#include <mutex>

#include "json.hpp"
#include "model.hpp"
#include "model_fields.hpp"
#include "registry.hpp"

namespace vln {
namespace {

// Turns a stored request into a result in one pass: solve_request parses the text, puts its
// parameters on a local Env, creates a model there, has build fill it, runs the optimizer and
// takes the solution or the error. The small readers fetch one typed member of a JSON object each,
// and FieldReader offers them as overloads, so the type of a struct's field picks its reader.
// Columns must be built first, since later sections refer to them by index, and commit must come
// last. Bad input is thrown through fail with kBad and becomes a code and message in
// solve_request.
constexpr int kBad = VLN_ERROR_FILE_READ;

[[noreturn]] void bad(const char *what) {
  fail(kBad, "Invalid batch request: %s", what);
}

// The reference points into the parsed document, so it is valid only while that document lives.
const JsonValue &member(const JsonValue &obj, const char *key) {
  const JsonValue *v = obj.find(key);
  if (v == nullptr) fail(kBad, "Invalid batch request: missing '%s'", key);
  return *v;
}

double number(const JsonValue &obj, const char *key) {
  const JsonValue &v = member(obj, key);
  if (!v.is_number()) fail(kBad, "Invalid batch request: '%s' is not a number", key);
  return v.number;
}

int integer(const JsonValue &obj, const char *key) {
  double v = number(obj, key);
  // NaN fails the first test because it differs from itself; infinity passes it and is stopped by
  // the second. The bound is symmetric, so -2147483647 is accepted and -2147483648 is not. Both
  // tests must precede the cast, which is undefined for values an int cannot hold.
  if (v != std::trunc(v) || std::fabs(v) > 2147483647.0)
    fail(kBad, "Invalid batch request: '%s' is not an integer", key);
  return static_cast<int>(v);
}

const std::string &text(const JsonValue &obj, const char *key) {
  const JsonValue &v = member(obj, key);
  if (!v.is_string()) fail(kBad, "Invalid batch request: '%s' is not a string", key);
  return v.text;
}

char character(const JsonValue &obj, const char *key) {
  const std::string &s = text(obj, key);
  // The size counts bytes, so an empty string and a single character encoded in several bytes both
  // fail.
  if (s.size() != 1) fail(kBad, "Invalid batch request: '%s' is not one character", key);
  return s[0];
}

const std::vector<JsonValue> &array(const JsonValue &obj, const char *key) {
  const JsonValue &v = member(obj, key);
  if (!v.is_array()) fail(kBad, "Invalid batch request: '%s' is not a list", key);
  return v.items;
}

template <class T>
std::vector<T> numbers(const JsonValue &obj, const char *key) {
  std::vector<T> out;
  for (const JsonValue &v : array(obj, key)) {
    if (!v.is_number()) fail(kBad, "Invalid batch request: '%s' holds a non-number", key);
    // Only int lists are held to whole numbers in range; a double list takes every number as it
    // stands.
    if constexpr (std::is_same_v<T, int>) {
      if (v.number != std::trunc(v.number) || std::fabs(v.number) > 2147483647.0)
        fail(kBad, "Invalid batch request: '%s' holds a non-integer", key);
    }
    out.push_back(static_cast<T>(v.number));
  }
  return out;
}

// [[index, value], ...] pairs, as written; checks are the caller's.
Terms pairs(const JsonValue &obj, const char *key) {
  Terms out;
  for (const JsonValue &p : array(obj, key)) {
    // The shape is tested before items[0] and items[1] are touched. [3, 1.5] becomes the term (3,
    // 1.5), while [3] and [3.5, 1] fail. Negative and repeated indices still pass here.
    if (!p.is_array() || p.items.size() != 2 || !p.items[0].is_number() ||
        !p.items[1].is_number() || p.items[0].number != std::trunc(p.items[0].number) ||
        std::fabs(p.items[0].number) > 2147483647.0)
      fail(kBad, "Invalid batch request: '%s' holds a malformed term", key);
    out.emplace_back(static_cast<int>(p.items[0].number), p.items[1].number);
  }
  return out;
}

NLTree tree(const JsonValue &obj, const char *key, const Model &m) {
  const JsonValue &t = member(obj, key);
  std::vector<int> opcode = numbers<int>(t, "opcode"), parent = numbers<int>(t, "parent");
  std::vector<double> data = numbers<double>(t, "data");
  // make_tree gets one count for three bare pointers, so a shorter list would be read past its
  // end.
  if (opcode.size() != data.size() || opcode.size() != parent.size())
    bad("an expression tree has lists of different lengths");
  // An empty tree means no expression: build accepts that for nl_obj and refuses it for a
  // nonlinear constraint.
  if (opcode.empty()) return NLTree();
  return make_tree(static_cast<int>(opcode.size()), opcode.data(), data.data(), parent.data(), m);
}

// Reads each field that fields() names from a JSON object; a missing or mistyped member fails.
// Expression trees are checked against the model as they are read.
struct FieldReader {
  const JsonValue &obj;
  const Model &m;
  void operator()(const char *k, std::string &v) { v = text(obj, k); }
  void operator()(const char *k, Name &v) { v = text(obj, k); }
  void operator()(const char *k, double &v) { v = number(obj, k); }
  void operator()(const char *k, int &v) { v = integer(obj, k); }
  void operator()(const char *k, char &v) { v = character(obj, k); }
  void operator()(const char *k, Terms &v) { v = pairs(obj, k); }
  void operator()(const char *k, NLTree &v) { v = tree(obj, k, m); }
  template <class T>
  void operator()(const char *k, std::vector<T> &v) {
    v = numbers<T>(obj, k);
  }
  template <class T>
  void optional(const char *k, std::vector<T> &v) {
    // An absent member leaves v as it was; one that is present but mistyped still fails.
    if (obj.find(k) != nullptr) (*this)(k, v);
  }
  void optional(const char *kx, const char *ky, Boxed<Pwl> &p) {
    // Without kx nothing is set and ky is not looked at. With kx alone, q.y stays empty and build
    // then rejects the pair for its lengths or for having too few points.
    if (obj.find(kx) == nullptr) return;
    Pwl q;
    (*this)(kx, q.x);
    optional(ky, q.y);
    p.set(std::move(q));
  }
};

template <class T>
T read_item(const JsonValue &obj, const Model &m) {
  T x;
  fields(FieldReader{obj, m}, x);
  return x;
}

void check_cols(const Model &m, const std::vector<int> &cols) {
  for (int j : cols) m.check_col(j, "a batch request");
}

void check_optional_col(const Model &m, int j) {
  // -1 stands for no column here, the same value the commit gives a reference whose column was
  // deleted.
  if (j != -1) m.check_col(j, "a batch request");
}

// Terms of a stored list, checked and merged as a building call would.
Terms merged(Model &m, const Terms &t) {
  std::vector<int> ind;
  std::vector<double> val;
  for (const auto &[j, v] : t) ind.push_back(j), val.push_back(v);
  return m.merged_col_terms(static_cast<int>(ind.size()), ind.data(), val.data(), "terms");
}

// Rebuilds the committed model of a request into the empty model m (its lock held). Each object
// is read whole, then checked as the building calls check it.
void build(Model &m, const JsonValue &model) {
  if (!model.is_object()) bad("'model' is not an object");
  m.name = name_of(text(model, "name").c_str());
  int sense = integer(model, "sense");
  if (sense != VLN_MINIMIZE && sense != VLN_MAXIMIZE) bad("invalid objective sense");
  m.sense = sense;
  m.objcon = check_number(number(model, "objcon"), "the objective constant");

  for (const JsonValue &c : array(model, "columns")) {
    Column col = read_item<Column>(c, m);
    // The column enters without matrix terms; the rows bring them afterwards.
    int j = m.add_column(col.obj, col.lb, col.ub, col.vtype, col.name.c_str(), 0, nullptr, nullptr);
    if (col.pwl) {
      const std::vector<double> &x = col.pwl->x, &y = col.pwl->y;
      // At least two points are needed and x may not decrease. Equal neighbours are allowed: x of
      // 0, 1, 1, 2 passes, while 0, 2, 1 fails.
      if (x.size() != y.size() || x.size() < 2) bad("a piecewise-linear objective is malformed");
      for (size_t k = 0; k < x.size(); ++k)
        if (!std::isfinite(x[k]) || !std::isfinite(y[k]) || (k > 0 && x[k] < x[k - 1]))
          bad("a piecewise-linear objective is malformed");
      Column &stored = m.cols.items[static_cast<size_t>(j)];
      stored.pwl = std::move(col.pwl);
    }
  }
  for (const JsonValue &r : array(model, "rows")) {
    Row row = read_item<Row>(r, m);
    std::vector<int> ind;
    std::vector<double> val;
    // The terms come from the JSON row itself and are split into the parallel arrays add_row
    // takes.
    for (const auto &[j, v] : pairs(r, "terms")) ind.push_back(j), val.push_back(v);
    int i = m.add_row(static_cast<int>(ind.size()), ind.data(), val.data(), row.sense, row.rhs,
                      row.name.c_str());
    // add_row has no argument for the lower side, so it is written onto the stored row through the
    // index returned.
    m.rows.items[static_cast<size_t>(i)].lower = check_number(row.lower, "a range");
  }
  std::vector<int> qr = numbers<int>(model, "q_row"), qc = numbers<int>(model, "q_col");
  std::vector<double> qv = numbers<double>(model, "q_val");
  // add_q_terms also takes a single count, so the three lists must agree before it is called.
  if (qr.size() != qc.size() || qr.size() != qv.size()) bad("quadratic objective lists differ");
  check_cols(m, qr);
  check_cols(m, qc);
  for (size_t k = 0; k < qv.size(); ++k) {
    if (!std::isfinite(qv[k])) bad("a quadratic coefficient is not finite");
  }
  m.add_q_terms(static_cast<int>(qv.size()), qr.data(), qc.data(), qv.data());
  for (const JsonValue &q : array(model, "qconstrs")) {
    QConstr c = read_item<QConstr>(q, m);
    name_of(c.name.c_str());
    check_sense(c.sense);
    check_number(c.rhs, "a right-hand side");
    c.lin = merged(m, c.lin);
    if (c.qrow.size() != c.qcol.size() || c.qrow.size() != c.qval.size())
      bad("quadratic constraint lists differ");
    check_cols(m, c.qrow);
    check_cols(m, c.qcol);
    check_room(m.qconstrs.items.size(), 1, "quadratic constraints");
    m.qconstrs.items.push_back(std::move(c));
  }
  for (const JsonValue &s : array(model, "sos")) {
    Sos o = read_item<Sos>(s, m);
    if (o.type != VLN_SOS_TYPE1 && o.type != VLN_SOS_TYPE2) bad("invalid SOS type");
    if (o.ind.size() != o.weight.size()) bad("SOS lists differ");
    check_cols(m, o.ind);
    check_room(m.sos.items.size(), 1, "SOS constraints");
    m.sos.items.push_back(std::move(o));
  }
  for (const JsonValue &g : array(model, "genconstrs")) {
    GenConstr c = read_item<GenConstr>(g, m);
    if (c.type < VLN_GENCONSTR_MAX || c.type > VLN_GENCONSTR_LOGISTIC)
      bad("invalid general constraint type");
    name_of(c.name.c_str());
    // These terms are checked but kept as written, repeats included, unlike the linear part of a
    // quadratic constraint, which is merged.
    for (const auto &t : c.terms) m.check_col(t.first, "a batch request");
    check_sense(c.sense);
    for (int j : {c.resvar, c.binvar, c.xvar, c.yvar}) check_optional_col(m, j);
    check_cols(m, c.vars);
    check_room(m.genconstrs.items.size(), 1, "general constraints");
    m.genconstrs.items.push_back(std::move(c));
  }
  for (const JsonValue &n : array(model, "nlconstrs")) {
    NLConstr c = read_item<NLConstr>(n, m);
    name_of(c.name.c_str());
    check_sense(c.sense);
    check_number(c.rhs, "a right-hand side");
    // The tree is read apart from the other fields because the trees of nonlinear constraints live
    // in the model's shared pool, which add_nlconstr is given the nodes for.
    NLTree t = tree(n, "tree", m);
    if (t.empty()) bad("a nonlinear constraint has no expression");
    m.add_nlconstr(std::move(c), static_cast<int>(t.opcode.size()), t.opcode.data(), t.data.data(),
                   t.parent.data());
  }
  m.nl_obj = tree(model, "nl_obj", m);
  for (const JsonValue &o : array(model, "objn")) {
    ObjN n = read_item<ObjN>(o, m);
    name_of(n.name.c_str());
    // A shorter list is fine: with 3 columns, 2 coefficients pass and 4 fail.
    if (n.coef.size() > static_cast<size_t>(m.cols.size())) bad("an objective is too long");
    m.objn.push_back(std::move(n));
  }
  // Nothing is marked for deletion in a fresh model, so this takes the additions-only path and
  // counts everything stored as committed.
  m.commit();
}

// The request's parameters over the defaults; parameters this library does not know are skipped.
void apply_parameters(Env &env, const JsonValue &params) {
  if (!params.is_object()) bad("'parameters' is not an object");
  for (const auto &[name, value] : params.members) {
    int p = find_param(name);
    if (p < 0) continue;
    const ParamDef &d = param_def(p);
    if (d.type == kStrType) {
      if (!value.is_string()) fail(kBad, "Invalid batch request: parameter '%s'", d.name);
      env.set_str(p, value.text.c_str());
    } else {
      // Integer parameters take this branch too and are set through set_dbl.
      if (!value.is_number()) fail(kBad, "Invalid batch request: parameter '%s'", d.name);
      env.set_dbl(p, value.number);
    }
  }
  // The worker's solve writes no log of its own.
  env.set_int(static_cast<int>(ParamId::kOutputFlag), 0);
  env.set_str(static_cast<int>(ParamId::kLogFile), "");
}

}  // namespace

WorkerOutcome solve_request(const std::string &request) noexcept {
  WorkerOutcome out;
  // Declared outside the try so that the cleanup at the end also reaches a model whose build or
  // solve failed.
  VLNmodel *handle = nullptr;
  try {
    JsonValue doc = parse_json(request, kBad, "the batch request");
    if (!doc.is_object()) bad("not a JSON object");
    Env base;
    apply_parameters(base, member(doc, "parameters"));
    std::shared_ptr<Model> m;
    {
      std::lock_guard lock(base.mutex);
      handle = create_model(base, nullptr, m);
    }
    {
      // The enclosing block releases the lock before VLNoptimize, since the C entry points take
      // the model's lock themselves.
      std::lock_guard lock(m->mutex);
      build(*m, member(doc, "model"));
    }
    int rc = VLNoptimize(handle);
    std::lock_guard lock(m->mutex);
    if (rc != 0) {
      // A failed solve arrives as a code, not an exception; status keeps its initial
      // VLN_BATCH_FAILED.
      out.errorcode = rc;
      out.errormessage = m->error.c_str();
    } else {
      out.solution = solution_json(*m);
      // Set last, so an exception from solution_json cannot leave the outcome marked as completed.
      out.status = VLN_BATCH_COMPLETED;
    }
  } catch (...) {
    out.status = VLN_BATCH_FAILED;
    out.errorcode = code_of_current_exception(out.errormessage);
  }
  // By now the try block has released the model's lock and its shared pointer, on success and
  // failure alike.
  if (handle != nullptr) destroy_model(handle);
  return out;
}

}  // namespace vln
