// C entry points of the general constraints: one adder and one getter per kind.
#include <cmath>
#include <cstring>

#include "boundary.hpp"

namespace vln {
namespace {

// The table is indexed by a constraint's type value, so the order of the names must follow the
// VLN_GENCONSTR_ constants; get_gen looks up both the stored and the requested kind here for its
// message. A kind added to the constants needs its name at the same position.
const char *const kGenNames[] = {"MAX",       "MIN", "ABS",  "AND", "OR",      "NORM", "NL",
                                 "INDICATOR", "PWL", "POLY", "EXP", "EXPA",    "LOG",  "LOGA",
                                 "POW",       "SIN", "COS",  "TAN", "LOGISTIC"};

// Every adder of this file ends here. The constraint is built in a local g, and fill checks the
// arguments and sets the fields of its kind; g joins the model's list only after fill has
// returned, so an argument that fill refuses adds no half-filled constraint.
template <class F>
int add_gen(VLNmodel *model, int type, const char *name, F &&fill) {
  return model_call(model, [&](Model &m) {
    // The room for one more constraint is checked before fill, so a list that is full is refused
    // before the operands are looked at.
    check_room(m.genconstrs.items.size(), 1, "general constraints");
    GenConstr g;
    g.type = type;
    g.name = name_of(name);
    fill(m, g);
    ensure_room(m.genconstrs.items);
    m.genconstrs.items.push_back(std::move(g));
  });
}

// Every getter of this file ends here. read gets a reference to the stored constraint, so it has
// to copy out what the caller wants. It runs only when id and kind both pass; callers therefore
// write their default outputs before this call, and those defaults are what remains after a
// refusal.
template <class F>
int get_gen(VLNmodel *model, int id, int type, F &&read) {
  return model_call(model, [&](Model &m) {
    // Valid indices run from 0 to size() - 1: with 3 constraints, 2 passes while 3 and -1 are
    // refused. The test must precede the cast to size_t below, which would turn a negative id into
    // a huge index.
    if (id < 0 || id >= m.genconstrs.size())
      fail(VLN_ERROR_INDEX_OUT_OF_RANGE, "General constraint index %d out of range (%d)", id,
           m.genconstrs.size());
    const GenConstr &g = m.genconstrs.items[static_cast<size_t>(id)];
    // The kind has to match because all kinds share the one GenConstr type: reading a MAX
    // constraint as a PWL one would hand out fields that its adder did not set.
    if (g.type != type)
      fail(VLN_ERROR_INVALID_ARGUMENT, "General constraint %d is of type %s, not %s", id,
           kGenNames[g.type], kGenNames[type]);
    read(g);
  });
}

// Copies the operands in the caller's order and keeps duplicates: {4, 2, 4} stays three entries.
// check_array comes first because the loop and the copy both read vars, and each index is checked
// as a column of m before the list is built.
std::vector<int> var_list(const Model &m, int n, const int *vars) {
  check_array(vars, n, "operands");
  for (int k = 0; k < n; ++k) m.check_col(vars[k], "a general constraint operand");
  return std::vector<int>(vars, vars + n);
}

// A null out means that the caller does not want the array, as in a call that asks for the size
// alone. The empty case is skipped because data() of an empty vector may be null, which memcpy
// must not be given even for zero bytes.
void copy_ints(const std::vector<int> &v, int *out) {
  if (out != nullptr && !v.empty()) std::memcpy(out, v.data(), v.size() * sizeof(int));
}
void copy_dbls(const std::vector<double> &v, double *out) {
  if (out != nullptr && !v.empty()) std::memcpy(out, v.data(), v.size() * sizeof(double));
}
// A data call passes the count it got from the size call again, as the capacity of its arrays:
// data that grew since is refused before anything is written. Without a count there is no
// capacity to trust, so the call is refused too.
void check_capacity(const int *countP, int capacity, size_t needed) {
  if (countP == nullptr) fail(VLN_ERROR_NULL_ARGUMENT, "Null count pointer with data arrays");
  // A negative capacity counts as 0, since a plain cast to size_t would make -1 the largest
  // capacity there is. With room for 3 and 5 entries held the call is refused; with room for 5 or
  // more it passes, and with nothing held even a capacity of 0 does.
  if (needed > static_cast<size_t>(capacity < 0 ? 0 : capacity))
    fail(VLN_ERROR_INVALID_ARGUMENT,
         "The arrays have room for %d entries but the data holds %zu (the model changed after the "
         "size was read)",
         capacity, needed);
}
// Writes an optional output: a null pointer skips it. The cast to the output's own type lets
// callers pass a container's size_t size for an int count.
template <class T, class V>
void put(T *p, V v) {
  if (p != nullptr) *p = static_cast<T>(v);
}

// MAX, MIN, AND and OR: resvar = f(vars), MAX and MIN also over the constant (AND and OR leave
// it 0).
int add_list_kind(VLNmodel *model, int type, const char *name, int resvar, int nvars,
                  const int *vars, double constant) {
  return add_gen(model, type, name, [&](Model &m, GenConstr &g) {
    m.check_col(resvar, "the resultant");
    g.resvar = resvar;
    g.vars = var_list(m, nvars, vars);
    g.constant = check_number(constant, "the constant");
  });
}

// The kinds y = f(x) (PWL, POLY and the functions): fill(g) checks and sets what f needs.
template <class F>
int add_xy(VLNmodel *model, int type, const char *name, int xvar, int yvar, F &&fill) {
  return add_gen(model, type, name, [&](Model &m, GenConstr &g) {
    m.check_col(xvar, "the x variable");
    m.check_col(yvar, "the y variable");
    fill(g);
    g.xvar = xvar;
    g.yvar = yvar;
  });
}

// Both variables are preset to -1 and written only after read has returned, so a capacity that
// read refuses leaves them at -1, just as a wrong id or kind does.
template <class F>
int get_xy(VLNmodel *model, int id, int type, int *xvarP, int *yvarP, F &&read) {
  put(xvarP, -1);
  put(yvarP, -1);
  return get_gen(model, id, type, [&](const GenConstr &g) {
    read(g);
    put(xvarP, g.xvar);
    put(yvarP, g.yvar);
  });
}

// Kinds without a parameter pass 0.0 for a, and their getters pass a null aP, so that value is not
// handed out. A null options is stored as an empty string.
int add_function(VLNmodel *model, int type, const char *name, int xvar, int yvar, double a,
                 const char *options) {
  return add_xy(model, type, name, xvar, yvar, [&](GenConstr &g) {
    g.a = check_number(a, "the function's parameter");
    g.options = options != nullptr ? options : "";
  });
}

// aP is preset to 0.0 before the lookup, so a refused call leaves 0.0 there and -1 in the two
// variables.
int get_function(VLNmodel *model, int id, int type, int *xvarP, int *yvarP, double *aP) {
  put(aP, 0.0);
  return get_xy(model, id, type, xvarP, yvarP, [&](const GenConstr &g) { put(aP, g.a); });
}

}  // namespace
}  // namespace vln

using namespace vln;

extern "C" {

VLN_API int VLNaddgenconstrMax(VLNmodel *model, const char *name, int resvar, int nvars,
                               const int *vars, double constant) {
  return add_list_kind(model, VLN_GENCONSTR_MAX, name, resvar, nvars, vars, constant);
}

VLN_API int VLNaddgenconstrMin(VLNmodel *model, const char *name, int resvar, int nvars,
                               const int *vars, double constant) {
  return add_list_kind(model, VLN_GENCONSTR_MIN, name, resvar, nvars, vars, constant);
}

VLN_API int VLNaddgenconstrAbs(VLNmodel *model, const char *name, int resvar, int argvar) {
  return add_gen(model, VLN_GENCONSTR_ABS, name, [&](Model &m, GenConstr &g) {
    m.check_col(resvar, "the resultant");
    m.check_col(argvar, "the argument");
    g.resvar = resvar;
    // The argument is kept in xvar, the field that the y = f(x) kinds use for x, and not in vars;
    // VLNgetgenconstrAbs reads it from there. The resultant goes to resvar, not yvar.
    g.xvar = argvar;
  });
}

VLN_API int VLNaddgenconstrAnd(VLNmodel *model, const char *name, int resvar, int nvars,
                               const int *vars) {
  return add_list_kind(model, VLN_GENCONSTR_AND, name, resvar, nvars, vars, 0.0);
}

VLN_API int VLNaddgenconstrOr(VLNmodel *model, const char *name, int resvar, int nvars,
                              const int *vars) {
  return add_list_kind(model, VLN_GENCONSTR_OR, name, resvar, nvars, vars, 0.0);
}

VLN_API int VLNaddgenconstrNorm(VLNmodel *model, const char *name, int resvar, int nvars,
                                const int *vars, double which) {
  return add_gen(model, VLN_GENCONSTR_NORM, name, [&](Model &m, GenConstr &g) {
    m.check_col(resvar, "the resultant");
    if (which != 0 && which != 1 && which != 2 && which < VLN_INFINITY)
      fail(VLN_ERROR_INVALID_ARGUMENT, "Invalid norm %g (0, 1, 2 or infinity)", which);
    g.resvar = resvar;
    g.vars = var_list(m, nvars, vars);
    // The resultant is compared with each operand by column index, so resvar 3 with operands {1,
    // 3} is refused.
    for (int v : g.vars)
      if (v == resvar)
        fail(VLN_ERROR_INVALID_ARGUMENT, "The resultant of a norm cannot be an operand");
    // Any value from VLN_INFINITY up, an IEEE infinity included, is stored as VLN_INFINITY itself,
    // so that the infinity norm has a single stored value and the getter returns that one.
    g.which = which >= VLN_INFINITY ? VLN_INFINITY : which;
  });
}

VLN_API int VLNaddgenconstrIndicator(VLNmodel *model, const char *name, int binvar, int binval,
                                     int nvars, const int *ind, const double *val, char sense,
                                     double rhs) {
  return add_gen(model, VLN_GENCONSTR_INDICATOR, name, [&](Model &m, GenConstr &g) {
    m.check_col(binvar, "the indicator variable");
    // Only the two values of a binary variable are accepted, as binval is the value of binvar that
    // the constraint is tied to.
    if (binval != 0 && binval != 1)
      fail(VLN_ERROR_INVALID_ARGUMENT, "Indicator value must be 0 or 1, got %d", binval);
    g.binvar = binvar;
    g.binval = binval;
    // Each stored term is a pair of column and coefficient, made by the model from the two
    // parallel arrays; the getter splits the pairs again and takes its count from this stored
    // list, not from nvars.
    g.terms = m.merged_col_terms(nvars, ind, val, "the indicator's terms");
    g.sense = check_sense(sense);
    g.rhs = check_number(rhs, "the right-hand side");
  });
}

VLN_API int VLNaddgenconstrPWL(VLNmodel *model, const char *name, int xvar, int yvar, int npts,
                               const double *xpts, const double *ypts) {
  return add_xy(model, VLN_GENCONSTR_PWL, name, xvar, yvar, [&](GenConstr &g) {
    check_array(xpts, npts, "points");
    check_array(ypts, npts, "points");
    // A single point spans no segment, so there would be no slope to follow on either side of it.
    if (npts < 2)
      fail(VLN_ERROR_INVALID_ARGUMENT, "A piecewise-linear function needs at least 2 points");
    for (int k = 0; k < npts; ++k) {
      // Finiteness is tested before the order of the x values, because a comparison with NaN is
      // false and would let such a point through the test below.
      if (!std::isfinite(xpts[k]) || !std::isfinite(ypts[k]))
        fail(VLN_ERROR_INVALID_ARGUMENT, "Point %d is not finite", k);
      // Equal neighbours are allowed, which lets the function jump: x values 0, 1, 1 pass, while
      // 0, 2, 1 are refused at the last point because 1 < 2.
      if (k > 0 && xpts[k] < xpts[k - 1])
        fail(VLN_ERROR_INVALID_ARGUMENT, "The x values must be nondecreasing");
    }
    // Both vectors get exactly npts entries. The getter relies on this equal length: it checks the
    // capacity and reports the count from xpts alone.
    g.xpts.assign(xpts, xpts + npts);
    g.ypts.assign(ypts, ypts + npts);
  });
}

VLN_API int VLNaddgenconstrPoly(VLNmodel *model, const char *name, int xvar, int yvar, int plen,
                                const double *p, const char *options) {
  return add_xy(model, VLN_GENCONSTR_POLY, name, xvar, yvar, [&](GenConstr &g) {
    check_array(p, plen, "coefficients");
    for (int k = 0; k < plen; ++k)
      if (!std::isfinite(p[k])) fail(VLN_ERROR_INVALID_ARGUMENT, "Coefficient %d is not finite", k);
    // The coefficients are kept in the caller's order, and VLNgetgenconstrPoly returns them in the
    // same order.
    g.p.assign(p, p + plen);
    g.options = options != nullptr ? options : "";
  });
}

VLN_API int VLNaddgenconstrExp(VLNmodel *model, const char *name, int xvar, int yvar,
                               const char *options) {
  return add_function(model, VLN_GENCONSTR_EXP, name, xvar, yvar, 0.0, options);
}
VLN_API int VLNaddgenconstrExpA(VLNmodel *model, const char *name, int xvar, int yvar, double a,
                                const char *options) {
  return add_function(model, VLN_GENCONSTR_EXPA, name, xvar, yvar, a, options);
}
VLN_API int VLNaddgenconstrLog(VLNmodel *model, const char *name, int xvar, int yvar,
                               const char *options) {
  return add_function(model, VLN_GENCONSTR_LOG, name, xvar, yvar, 0.0, options);
}
VLN_API int VLNaddgenconstrLogA(VLNmodel *model, const char *name, int xvar, int yvar, double a,
                                const char *options) {
  return add_function(model, VLN_GENCONSTR_LOGA, name, xvar, yvar, a, options);
}
VLN_API int VLNaddgenconstrLogistic(VLNmodel *model, const char *name, int xvar, int yvar,
                                    const char *options) {
  return add_function(model, VLN_GENCONSTR_LOGISTIC, name, xvar, yvar, 0.0, options);
}
VLN_API int VLNaddgenconstrPow(VLNmodel *model, const char *name, int xvar, int yvar, double a,
                               const char *options) {
  return add_function(model, VLN_GENCONSTR_POW, name, xvar, yvar, a, options);
}
VLN_API int VLNaddgenconstrSin(VLNmodel *model, const char *name, int xvar, int yvar,
                               const char *options) {
  return add_function(model, VLN_GENCONSTR_SIN, name, xvar, yvar, 0.0, options);
}
VLN_API int VLNaddgenconstrCos(VLNmodel *model, const char *name, int xvar, int yvar,
                               const char *options) {
  return add_function(model, VLN_GENCONSTR_COS, name, xvar, yvar, 0.0, options);
}
VLN_API int VLNaddgenconstrTan(VLNmodel *model, const char *name, int xvar, int yvar,
                               const char *options) {
  return add_function(model, VLN_GENCONSTR_TAN, name, xvar, yvar, 0.0, options);
}

VLN_API int VLNaddgenconstrNL(VLNmodel *model, const char *name, int resvar, int nnodes,
                              const int *opcode, const double *data, const int *parent) {
  return add_gen(model, VLN_GENCONSTR_NL, name, [&](Model &m, GenConstr &g) {
    m.check_col(resvar, "the resultant");
    g.resvar = resvar;
    // The three parallel node arrays are turned into the stored tree by make_tree, which gets the
    // model as well; read_tree turns the tree back into arrays in VLNgetgenconstrNL.
    g.tree = make_tree(nnodes, opcode, data, parent, m);
  });
}

// Shared getter of the kinds that hold a resultant and an operand list. A nonzero which selects
// the norm's own field for scalarP, zero the constant; AND and OR pass a null scalarP and skip it.
// No capacity is taken in, so vars must have room for the whole list: a first call with vars null
// yields the count. It is static because it stands outside the unnamed namespace.
static int get_list_kind(VLNmodel *model, int id, int type, int *resvarP, int *nvarsP, int *vars,
                         double *scalarP, int which) {
  put(resvarP, -1);
  put(nvarsP, 0);
  put(scalarP, 0.0);
  return get_gen(model, id, type, [&](const GenConstr &g) {
    put(resvarP, g.resvar);
    put(nvarsP, g.vars.size());
    copy_ints(g.vars, vars);
    put(scalarP, which ? g.which : g.constant);
  });
}

VLN_API int VLNgetgenconstrMax(VLNmodel *model, int id, int *resvarP, int *nvarsP, int *vars,
                               double *constantP) {
  return get_list_kind(model, id, VLN_GENCONSTR_MAX, resvarP, nvarsP, vars, constantP, 0);
}
VLN_API int VLNgetgenconstrMin(VLNmodel *model, int id, int *resvarP, int *nvarsP, int *vars,
                               double *constantP) {
  return get_list_kind(model, id, VLN_GENCONSTR_MIN, resvarP, nvarsP, vars, constantP, 0);
}
VLN_API int VLNgetgenconstrAnd(VLNmodel *model, int id, int *resvarP, int *nvarsP, int *vars) {
  return get_list_kind(model, id, VLN_GENCONSTR_AND, resvarP, nvarsP, vars, nullptr, 0);
}
VLN_API int VLNgetgenconstrOr(VLNmodel *model, int id, int *resvarP, int *nvarsP, int *vars) {
  return get_list_kind(model, id, VLN_GENCONSTR_OR, resvarP, nvarsP, vars, nullptr, 0);
}
VLN_API int VLNgetgenconstrNorm(VLNmodel *model, int id, int *resvarP, int *nvarsP, int *vars,
                                double *whichP) {
  return get_list_kind(model, id, VLN_GENCONSTR_NORM, resvarP, nvarsP, vars, whichP, 1);
}

VLN_API int VLNgetgenconstrAbs(VLNmodel *model, int id, int *resvarP, int *argvarP) {
  put(resvarP, -1);
  put(argvarP, -1);
  return get_gen(model, id, VLN_GENCONSTR_ABS, [&](const GenConstr &g) {
    put(resvarP, g.resvar);
    put(argvarP, g.xvar);
  });
}

VLN_API int VLNgetgenconstrIndicator(VLNmodel *model, int id, int *binvarP, int *binvalP,
                                     int *nvarsP, int *ind, double *val, char *senseP,
                                     double *rhsP) {
  // The outputs are preset so that a refused id or kind leaves no column (-1), no terms (0) and a
  // null character as the sense, rather than whatever the caller's variables held.
  put(binvarP, -1);
  put(binvalP, 0);
  put(nvarsP, 0);
  put(senseP, '\0');
  put(rhsP, 0.0);
  return get_gen(model, id, VLN_GENCONSTR_INDICATOR, [&](const GenConstr &g) {
    put(binvarP, g.binvar);
    put(binvalP, g.binval);
    put(nvarsP, g.terms.size());
    // Splits the stored pairs into the caller's parallel arrays: terms (3, 2.0) and (5, -1.0) give
    // ind {3, 5} and val {2.0, -1.0}. Each array may be null on its own.
    for (size_t k = 0; k < g.terms.size(); ++k) {
      if (ind != nullptr) ind[k] = g.terms[k].first;
      if (val != nullptr) val[k] = g.terms[k].second;
    }
    put(senseP, g.sense);
    put(rhsP, g.rhs);
  });
}

VLN_API int VLNgetgenconstrPWL(VLNmodel *model, int id, int *xvarP, int *yvarP, int *nptsP,
                               double *xpts, double *ypts) {
  // nptsP is both input and output, so the caller's capacity has to be saved before the next line
  // clears the count; read afterwards, it would always be 0 and every nonempty data call would be
  // refused.
  int capacity = nptsP != nullptr ? *nptsP : 0;
  put(nptsP, 0);
  return get_xy(model, id, VLN_GENCONSTR_PWL, xvarP, yvarP, [&](const GenConstr &g) {
    // The capacity matters as soon as one of the arrays is given; with both null this is a size
    // call, and the incoming count is ignored. A refusal here happens before the count or either
    // array is written, so the count stays 0.
    if (xpts != nullptr || ypts != nullptr) check_capacity(nptsP, capacity, g.xpts.size());
    put(nptsP, g.xpts.size());
    copy_dbls(g.xpts, xpts);
    copy_dbls(g.ypts, ypts);
  });
}

VLN_API int VLNgetgenconstrPoly(VLNmodel *model, int id, int *xvarP, int *yvarP, int *plenP,
                                double *p) {
  // As for the piecewise-linear getter, the capacity is saved before the count that carries it is
  // cleared.
  int capacity = plenP != nullptr ? *plenP : 0;
  put(plenP, 0);
  return get_xy(model, id, VLN_GENCONSTR_POLY, xvarP, yvarP, [&](const GenConstr &g) {
    if (p != nullptr) check_capacity(plenP, capacity, g.p.size());
    put(plenP, g.p.size());
    copy_dbls(g.p, p);
  });
}

VLN_API int VLNgetgenconstrExp(VLNmodel *model, int id, int *xvarP, int *yvarP) {
  return get_function(model, id, VLN_GENCONSTR_EXP, xvarP, yvarP, nullptr);
}
VLN_API int VLNgetgenconstrExpA(VLNmodel *model, int id, int *xvarP, int *yvarP, double *aP) {
  return get_function(model, id, VLN_GENCONSTR_EXPA, xvarP, yvarP, aP);
}
VLN_API int VLNgetgenconstrLog(VLNmodel *model, int id, int *xvarP, int *yvarP) {
  return get_function(model, id, VLN_GENCONSTR_LOG, xvarP, yvarP, nullptr);
}
VLN_API int VLNgetgenconstrLogA(VLNmodel *model, int id, int *xvarP, int *yvarP, double *aP) {
  return get_function(model, id, VLN_GENCONSTR_LOGA, xvarP, yvarP, aP);
}
VLN_API int VLNgetgenconstrLogistic(VLNmodel *model, int id, int *xvarP, int *yvarP) {
  return get_function(model, id, VLN_GENCONSTR_LOGISTIC, xvarP, yvarP, nullptr);
}
VLN_API int VLNgetgenconstrPow(VLNmodel *model, int id, int *xvarP, int *yvarP, double *aP) {
  return get_function(model, id, VLN_GENCONSTR_POW, xvarP, yvarP, aP);
}
VLN_API int VLNgetgenconstrSin(VLNmodel *model, int id, int *xvarP, int *yvarP) {
  return get_function(model, id, VLN_GENCONSTR_SIN, xvarP, yvarP, nullptr);
}
VLN_API int VLNgetgenconstrCos(VLNmodel *model, int id, int *xvarP, int *yvarP) {
  return get_function(model, id, VLN_GENCONSTR_COS, xvarP, yvarP, nullptr);
}
VLN_API int VLNgetgenconstrTan(VLNmodel *model, int id, int *xvarP, int *yvarP) {
  return get_function(model, id, VLN_GENCONSTR_TAN, xvarP, yvarP, nullptr);
}

VLN_API int VLNgetgenconstrNL(VLNmodel *model, int id, int *resvarP, int *nnodesP, int *opcode,
                              double *data, int *parent) {
  // The capacity is taken from nnodesP before it is cleared below, and goes to read_tree by value
  // together with the pointer that receives the count.
  int capacity = nnodesP != nullptr ? *nnodesP : 0;
  put(resvarP, -1);
  put(nnodesP, 0);
  return get_gen(model, id, VLN_GENCONSTR_NL, [&](const GenConstr &g) {
    // The tree is read before the resultant is written, so if read_tree refuses the call, resvarP
    // still holds -1.
    read_tree(g.tree, capacity, nnodesP, opcode, data, parent);
    put(resvarP, g.resvar);
  });
}

}  // extern "C"
