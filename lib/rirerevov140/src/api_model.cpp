// C entry points: model creation and release, commit, copy, and the building calls.
#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "boundary.hpp"
#include "registry.hpp"

namespace vln {
namespace {

// Runs body on a fresh model created in env; on failure the model is freed and the reason
// goes to env's last error text.
template <class F>
int create_in_env(VLNenv *env, VLNmodel **modelP, const char *name, F &&body) {
  // Cleared before anything can fail, so a caller that ignores the return code finds null and not
  // a stale handle.
  if (modelP != nullptr) *modelP = nullptr;
  VLNmodel *created = nullptr;
  int code = env_call(env, [&](Env &e) {
    if (modelP == nullptr) fail(VLN_ERROR_NULL_ARGUMENT, "Null model pointer");
    std::shared_ptr<Model> m;
    // The handle is kept outside the lambda, so that the cleanup below can still reach the model
    // when body or commit throws.
    created = create_model(e, name, m);
    std::lock_guard lock(m->mutex);
    m->user_env = find_env(env);
    body(*m);
    // Committed before the caller sees the model, so what body added is not left pending.
    m->commit();
  });
  if (code != 0) {
    // By now the lambda has ended and released the model's lock, which is a member of the object
    // being destroyed.
    if (created != nullptr) destroy_model(created);
    return code;
  }
  *modelP = created;
  return 0;
}

// Quadratic terms of a constraint or the objective; checked in full before any is stored.
void check_q_terms(const Model &m, int n, const int *qrow, const int *qcol, const double *qval) {
  check_array(qrow, n, "quadratic terms");
  check_array(qcol, n, "quadratic terms");
  check_array(qval, n, "quadratic terms");
  for (int k = 0; k < n; ++k) {
    m.check_col(qrow[k], "a quadratic term");
    m.check_col(qcol[k], "a quadratic term");
    // NaN needs its own test, because comparing it with kInf gives false.
    if (std::isnan(qval[k]) || std::fabs(qval[k]) >= kInf)
      fail(VLN_ERROR_INVALID_ARGUMENT, "Invalid quadratic coefficient %g", qval[k]);
  }
}

// Shared by VLNnewmodel and VLNaddvars. Two checking passes run over all columns, then one call
// stores the block, and a failure while storing rolls back to the old column count. A null
// attribute array means the default for each new column: objective 0, lower bound 0, upper bound
// kInf.
void add_columns(Model &m, int numvars, int numnz, const int *vbeg, const int *vind,
                 const double *vval, const double *obj, const double *lb, const double *ub,
                 const char *vtype, const char *const *varnames) {
  check_count(numvars, "variables");
  check_room(m.columns_to_come(), numvars, "variables");
  check_array(vind, numnz, "column coefficients");
  check_array(vval, numnz, "column coefficients");
  // Without coefficients vbeg is not read, so it may be null.
  if (numnz > 0) check_array(vbeg, numvars, "column starts");
  // Columns at the defaults in every field have nothing to check.
  const bool defaults = obj == nullptr && lb == nullptr && ub == nullptr && vtype == nullptr &&
                        varnames == nullptr && numnz == 0;
  // Validate everything first, so that a refused call adds nothing.
  for (int k = 0; k < numvars && !defaults; ++k) {
    if (obj != nullptr) check_number(obj[k], "an objective coefficient");
    if (lb != nullptr) check_number(lb[k], "a lower bound");
    if (ub != nullptr) check_number(ub[k], "an upper bound");
    if (vtype != nullptr) check_vtype(vtype[k]);
    // Called for its check alone; the result is dropped here and the names are passed on again
    // when the block is stored.
    if (varnames != nullptr) name_of(varnames[k]);
    if (numnz > 0) {
      // Column k ends where the next one starts, and the last ends at numnz. With vbeg {0, 2} and
      // numnz 5, column 0 owns entries 0 and 1, column 1 owns 2 to 4.
      int b = vbeg[k], e = k + 1 < numvars ? vbeg[k + 1] : numnz;
      // Equal neighbouring starts are allowed and give an empty column; a decreasing start is
      // refused, as is one past numnz.
      if (b < 0 || e < b || e > numnz)
        fail(VLN_ERROR_INVALID_ARGUMENT, "Invalid start %d of column %d (%d coefficients)", b, k,
             numnz);
      for (int p = b; p < e; ++p) m.check_row(vind[p], "a column coefficient");
    }
  }
  // The checks a single added column makes after those, in the same order.
  for (int k = 0; k < numvars && !defaults; ++k) {
    // This pass is separate from the first, so a bad row index in the last column is reported
    // ahead of a limit refused in column 0.
    check_column_limits(obj ? obj[k] : 0.0, lb ? lb[k] : 0.0, ub ? ub[k] : kInf);
    if (numnz > 0) {
      int b = vbeg[k], e = k + 1 < numvars ? vbeg[k + 1] : numnz;
      // The negated comparison is true for NaN as well as for both infinities, so just those
      // values take the slower check_term path.
      for (int p = b; p < e; ++p)
        if (!(std::fabs(vval[p]) < kInf))
          check_term(m, vind[p], vval[p], "the column's coefficients", false);
    }
  }
  // The rollback point: whatever the block call managed to append lies at or after this index.
  int first = m.cols.size();
  try {
    m.add_column_block(numvars, numnz, vbeg, vind, vval, obj, lb, ub, vtype, varnames);
  } catch (...) {
    // Remove what was added (only the newest columns, with their terms).
    m.truncate_columns(first);
    throw;
  }
}

}  // namespace

// The cast assigns the ModelContents part alone. What Model holds outside it stays as create_model
// set it up, which is why the copying call sets user_env itself.
void copy_model_contents(const Model &src, Model &c) {
  static_cast<ModelContents &>(c) = src;
}

}  // namespace vln

using namespace vln;

extern "C" {

// A new model has no rows for a column to refer to, so the columns are added with zero
// coefficients and null matrix arrays.
VLN_API int VLNnewmodel(VLNenv *env, VLNmodel **modelP, const char *name, int numvars,
                        const double *obj, const double *lb, const double *ub, const char *vtype,
                        const char *const *varnames) {
  return create_in_env(env, modelP, name, [&](Model &m) {
    add_columns(m, numvars, 0, nullptr, nullptr, nullptr, obj, lb, ub, vtype, varnames);
  });
}

// Builds a model from a column-wise matrix. The terms of column j are the vlen[j] entries from
// vbeg[j], so the columns need not be adjacent or in order: vbeg 4 with vlen 2 reads entries 4 and
// 5. Rows and columns are written straight into the model's stores without any rollback, because
// create_in_env destroys the whole model on failure.
VLN_API int VLNXloadmodel(VLNenv *env, VLNmodel **modelP, const char *name, int numvars,
                          int numconstrs, int objsense, double objcon, const double *obj,
                          const char *sense, const double *rhs, const size_t *vbeg, const int *vlen,
                          const int *vind, const double *vval, const double *lb, const double *ub,
                          const char *vtype, const char *const *varnames,
                          const char *const *constrnames) {
  return create_in_env(env, modelP, name, [&](Model &m) {
    check_count(numvars, "variables");
    check_count(numconstrs, "constraints");
    // The model is new, so room is measured from zero existing items.
    check_room(0, numvars, "variables");
    check_room(0, numconstrs, "linear constraints");
    check_array(sense, numconstrs, "constraint senses");
    check_array(rhs, numconstrs, "right-hand sides");
    if (objsense != VLN_MINIMIZE && objsense != VLN_MAXIMIZE)
      fail(VLN_ERROR_INVALID_ARGUMENT, "Invalid objective sense %d", objsense);
    m.sense = objsense;
    m.objcon = check_number(objcon, "the objective constant");
    // The rows must be in place before any term is checked, since the entries of vind refer to
    // them.
    m.rows.items.reserve(static_cast<size_t>(numconstrs));
    for (int i = 0; i < numconstrs; ++i) {
      Row r;
      r.sense = sense[i];
      r.rhs = rhs[i];
      // The full checks (and their messages) only for what fails the quick ones.
      if (r.sense != VLN_LESS_EQUAL && r.sense != VLN_GREATER_EQUAL && r.sense != VLN_EQUAL)
        check_sense(r.sense);
      // Just NaN is sent to the full check; an infinite right-hand side passes this test.
      if (std::isnan(r.rhs)) check_number(r.rhs, "the right-hand side");
      if (constrnames != nullptr) r.name = name_of(constrnames[i]);
      m.rows.items.push_back(std::move(r));
    }
    // A model without columns may pass null for both arrays.
    if (numvars > 0) {
      check_array(vbeg, numvars, "column starts");
      check_array(vlen, numvars, "column lengths");
    }
    // Every column and term is checked before the matrix is stored, by column only (the row view
    // is built when something reads it).
    m.cols.items.reserve(static_cast<size_t>(numvars));
    // The full checks of column j's terms, which raise the message of the first refused one.
    auto refuse_terms = [&](int j) {
      for (int k = 0; k < vlen[j]; ++k)
        check_term(m, vind[vbeg[j] + k], vval[vbeg[j] + k], "the column's coefficients", false);
    };
    for (int j = 0; j < numvars; ++j) {
      // Keeps the error order of a column-by-column check. If column 3 has a negative length and
      // column 1 a bad row index, the handler runs refuse_terms(0), (1) and (2); the second
      // throws, and its message replaces the one about the length. If none throws, the original
      // error goes on. Columns before j have passed their length and null checks, so the handler
      // can read their terms.
      try {
        const int len = vlen[j];
        if (len < 0) fail(VLN_ERROR_INVALID_ARGUMENT, "Negative length %d of column %d", len, j);
        // The coefficient arrays may be null as long as each column is empty.
        if (len > 0 && (vind == nullptr || vval == nullptr))
          fail(VLN_ERROR_NULL_ARGUMENT, "Null coefficient arrays");
        Column c;
        c.obj = obj ? obj[j] : 0.0;
        c.lb = lb ? lb[j] : 0.0;
        c.ub = ub ? ub[j] : kInf;
        c.vtype = vtype ? vtype[j] : VLN_CONTINUOUS;
        // The full checks (and their messages) only for a column that fails the quick ones; NaN
        // fails the comparisons too.
        if (!(c.lb < kInf && c.ub > -kInf && std::fabs(c.obj) < kInf) || c.vtype != VLN_CONTINUOUS)
          c = make_column(c.obj, c.lb, c.ub, c.vtype, nullptr);
        // make_column was given no name, so the name is set here for columns from both paths.
        if (varnames != nullptr) c.name = name_of(varnames[j]);
        m.cols.items.push_back(std::move(c));
      } catch (const Error &) {
        // The terms are checked as they are stored, after every column: a refused term of an
        // earlier column is the first error all the same.
        for (int k = 0; k < j; ++k) refuse_terms(k);
        throw;
      }
    }
    // The terms are checked while they are copied.
    m.load_column_terms(numvars, vbeg, vlen, vind, vval, refuse_terms);
  });
}

// The two error codes tell a null argument from a handle that is not registered, such as one
// already freed.
VLN_API int VLNfreemodel(VLNmodel *model) {
  try {
    if (!find_model(model))
      return model == nullptr ? VLN_ERROR_NULL_ARGUMENT : VLN_ERROR_INVALID_HANDLE;
    destroy_model(model);
    return 0;
  } catch (...) {
    return VLN_ERROR_INTERNAL;
  }
}

// Returns the model's own environment, m->env, which is a different member from user_env, the one
// the caller created the model in. Null means that the handle is unknown or that something threw.
VLN_API VLNenv *VLNgetenv(VLNmodel *model) {
  try {
    auto m = find_model(model);
    return m ? handle_of(m->env.get()) : nullptr;
  } catch (...) {
    return nullptr;
  }
}

VLN_API const char *VLNgetmerrormsg(VLNmodel *model) {
  try {
    if (model == nullptr) return "No model (null handle)";
    auto m = find_model(model);
    if (!m) return "Not a valid model handle (it was freed or never created)";
    std::lock_guard lock(m->mutex);
    // The message is copied while the model is locked, into a buffer that belongs to the calling
    // thread. The returned text therefore does not depend on the model's later errors, but the
    // next message fetched on the same thread, for whichever model, overwrites it.
    thread_local std::string text;
    return m->error.copy_to(text);
  } catch (...) {
    return "Out of memory";
  }
}

VLN_API int VLNupdatemodel(VLNmodel *model) {
  return model_call(model, [&](Model &m) {
    if (m.has_pending()) m.commit();
    // Reset even when nothing was pending, so the latched mode does not outlast an update call.
    m.latched_update_mode = -1;
  });
}

// Copies the model's contents into a new model. A null env makes the source's own environment the
// pattern for the copy; otherwise the parameters come from env. No commit is made on the source,
// so its contents are taken as they stand.
VLN_API int VLNcopymodeltoenv(VLNmodel *model, VLNenv *env, VLNmodel **copyP) {
  if (copyP != nullptr) *copyP = nullptr;
  std::shared_ptr<Env> target;
  // The target's parameters are read before the model's lock is taken: a model is created under
  // its user environment's lock, so that lock never comes after a model's.
  std::vector<ParamValue> target_params;
  if (env != nullptr) {
    // This part runs outside model_call, so it has to turn exceptions into a return code itself.
    try {
      target = find_env(env);
      if (!target) return VLN_ERROR_INVALID_HANDLE;
      std::lock_guard lock(target->mutex);
      // A copy of the parameters outlives the lock, which is released at the end of this block,
      // before model_call begins.
      target_params = target->params;
    } catch (...) {
      return VLN_ERROR_OUT_OF_MEMORY;
    }
  }
  return model_call(model, [&](Model &m) {
    if (copyP == nullptr) fail(VLN_ERROR_NULL_ARGUMENT, "Null model pointer");
    std::shared_ptr<Model> c;
    VLNmodel *h;
    if (target) {
      // A temporary environment holding just the copied parameters is passed on, so target does
      // not have to be locked while the source model is.
      Env src;
      src.params = std::move(target_params);
      h = create_model(src, nullptr, c);
    } else {
      // Here the source is the model's own environment, and its lock is held until create_model
      // has read it.
      std::lock_guard lock(m.env->mutex);
      h = create_model(*m.env, nullptr, c);
    }
    try {
      std::lock_guard lock(c->mutex);
      copy_model_contents(m, *c);
      // A weak reference: the copy does not keep the user's environment alive.
      c->user_env = target ? std::weak_ptr<Env>(target) : m.user_env;
    } catch (...) {
      // Leaving the try block has already released the lock on c, so the new model is not
      // destroyed while its mutex is held. *copyP is set after this point and so stays null on
      // failure.
      destroy_model(h);
      throw;
    }
    *copyP = h;
  });
}

// Drops the solution and leaves the variables, constraints and objective alone.
VLN_API int VLNreset(VLNmodel *model, int clearall) {
  return model_call(model, [&](Model &m) {
    if (clearall != 0 && clearall != 1)
      fail(VLN_ERROR_INVALID_ARGUMENT, "clearall must be 0 or 1, got %d", clearall);
    m.solution.reset();
  });
}

VLN_API int VLNaddvar(VLNmodel *model, int numnz, const int *vind, const double *vval, double obj,
                      double lb, double ub, char vtype, const char *varname) {
  return model_call(model, [&](Model &m) {
    // Called for its effect, before the model changes; the result is not used. The other calls
    // that add variables or linear constraints in bulk do the same, and VLNupdatemodel clears the
    // latched value.
    m.update_mode();
    m.add_column(obj, lb, ub, vtype, varname, numnz, vind, vval);
  });
}

VLN_API int VLNaddvars(VLNmodel *model, int numvars, int numnz, const int *vbeg, const int *vind,
                       const double *vval, const double *obj, const double *lb, const double *ub,
                       const char *vtype, const char *const *varnames) {
  return model_call(model, [&](Model &m) {
    m.update_mode();
    add_columns(m, numvars, numnz, vbeg, vind, vval, obj, lb, ub, vtype, varnames);
  });
}

VLN_API int VLNaddconstr(VLNmodel *model, int numnz, const int *cind, const double *cval,
                         char sense, double rhs, const char *constrname) {
  return model_call(model, [&](Model &m) {
    m.update_mode();
    m.add_row(numnz, cind, cval, sense, rhs, constrname);
  });
}

// Adds rows in compressed form: row i owns the entries from cbeg[i] up to the next start, or up to
// numnz for the last row. With cbeg {0, 3} and numnz 4, row 0 has three terms and row 1 has one.
VLN_API int VLNaddconstrs(VLNmodel *model, int numconstrs, int numnz, const int *cbeg,
                          const int *cind, const double *cval, const char *sense, const double *rhs,
                          const char *const *constrnames) {
  return model_call(model, [&](Model &m) {
    m.update_mode();
    check_count(numconstrs, "constraints");
    check_room(m.rows.items.size(), numconstrs, "linear constraints");
    check_array(sense, numconstrs, "senses");
    check_array(rhs, numconstrs, "right-hand sides");
    check_array(cind, numnz, "terms");
    check_array(cval, numnz, "terms");
    // If there are no terms at all, cbeg may be null and the rows are empty.
    if (numnz > 0) check_array(cbeg, numconstrs, "row starts");
    // Everything is checked before the first row is stored, so a refused call adds nothing.
    // The full checks (and their messages) only for what fails the quick ones; NaN fails the
    // comparisons too.
    const unsigned ncols = static_cast<unsigned>(m.cols.size());
    // A fast scan handles the usual good row; a second, slower scan runs just for a row with a
    // refused term, to find which one and why.
    for (int i = 0; i < numconstrs; ++i) {
      const char s = sense[i];
      if (s != VLN_LESS_EQUAL && s != VLN_GREATER_EQUAL && s != VLN_EQUAL) check_sense(s);
      if (std::isnan(rhs[i])) check_number(rhs[i], "a right-hand side");
      if (constrnames != nullptr) name_of(constrnames[i]);
      if (numnz > 0) {
        int b = cbeg[i], e = i + 1 < numconstrs ? cbeg[i + 1] : numnz;
        if (b < 0 || e < b || e > numnz)
          fail(VLN_ERROR_INVALID_ARGUMENT, "Invalid start %d of row %d (%d terms)", b, i, numnz);
        // The flag is gathered with | and not ||, so the scan has no early exit. The unsigned cast
        // tests both ends of the range at once: with 3 columns, index -1 becomes 4294967295, which
        // is not below 3.
        bool bad = false;
        for (int p = b; p < e; ++p)
          bad |= (static_cast<unsigned>(cind[p]) >= ncols) | !(std::fabs(cval[p]) < kInf);
        if (!bad) continue;
        // Skips good terms up to the first refused one, which then fails for its index, for being
        // NaN, or for being infinite, in that order.
        for (int p = b; p < e; ++p) {
          if (cind[p] >= 0 && cind[p] < m.cols.size() && std::fabs(cval[p]) < kInf) continue;
          m.check_col(cind[p], "a constraint term");
          // Every refusal happens in this pass, before any row is stored.
          check_number(cval[p], "a coefficient");
          fail(VLN_ERROR_INVALID_ARGUMENT, "Infinite coefficient %g in row %d", cval[p], i);
        }
      }
    }
    m.add_row_block(numconstrs, numnz, cbeg, cind, cval, sense, rhs, constrnames);
  });
}

VLN_API int VLNaddrangeconstr(VLNmodel *model, int numnz, const int *cind, const double *cval,
                              double lower, double upper, const char *constrname) {
  return model_call(
      model, [&](Model &m) { m.add_range_row(numnz, cind, cval, lower, upper, constrname); });
}

// The constraint is completed in a local object and moved into the model at the end, so a refused
// argument leaves the model unchanged. Linear terms of the same column are merged, while the
// quadratic terms are stored just as given, repeats included.
VLN_API int VLNaddqconstr(VLNmodel *model, int numlnz, const int *lind, const double *lval,
                          int numqnz, const int *qrow, const int *qcol, const double *qval,
                          char sense, double rhs, const char *constrname) {
  return model_call(model, [&](Model &m) {
    check_room(m.qconstrs.items.size(), 1, "quadratic constraints");
    QConstr q;
    q.sense = check_sense(sense);
    q.rhs = check_number(rhs, "the right-hand side");
    q.name = name_of(constrname);
    q.lin = m.merged_col_terms(numlnz, lind, lval, "the linear terms");
    check_q_terms(m, numqnz, qrow, qcol, qval);
    q.qrow.assign(qrow, qrow + numqnz);
    q.qcol.assign(qcol, qcol + numqnz);
    q.qval.assign(qval, qval + numqnz);
    ensure_room(m.qconstrs.items);
    m.qconstrs.items.push_back(std::move(q));
  });
}

VLN_API int VLNaddsos(VLNmodel *model, int numsos, int nummembers, const int *types, const int *beg,
                      const int *ind, const double *weight) {
  return model_call(model, [&](Model &m) {
    check_array(types, numsos, "SOS types");
    check_room(m.sos.items.size(), numsos, "SOS constraints");
    check_array(beg, numsos, "SOS starts");
    check_array(ind, nummembers, "SOS members");
    check_array(weight, nummembers, "SOS weights");
    // The new sets are collected here first, so an error in the last one leaves none of the
    // earlier ones in the model.
    std::vector<Sos> add(static_cast<size_t>(numsos));
    for (int s = 0; s < numsos; ++s) {
      if (types[s] != VLN_SOS_TYPE1 && types[s] != VLN_SOS_TYPE2)
        fail(VLN_ERROR_INVALID_ARGUMENT, "Invalid SOS type %d", types[s]);
      // Set s ends at the next start, or at nummembers for the last. With beg {0, 2} and
      // nummembers 5, the sets have 2 and 3 members.
      int b = beg[s], e = s + 1 < numsos ? beg[s + 1] : nummembers;
      if (b < 0 || e < b || e > nummembers)
        fail(VLN_ERROR_INVALID_ARGUMENT, "Invalid start %d of SOS %d (%d members)", b, s,
             nummembers);
      Sos &o = add[static_cast<size_t>(s)];
      o.type = types[s];
      for (int p = b; p < e; ++p) {
        m.check_col(ind[p], "an SOS member");
        check_number(weight[p], "an SOS weight");
        // Compares with the earlier members of this set alone, so one variable may belong to
        // several sets. The cost grows with the square of the set's size.
        for (int q = b; q < p; ++q)
          if (ind[q] == ind[p])
            fail(VLN_ERROR_DUPLICATES, "Variable %d appears twice in SOS %d", ind[p], s);
      }
      o.ind.assign(ind + b, ind + e);
      o.weight.assign(weight + b, weight + e);
    }
    // Room for all new sets is requested before the first is moved in, so that running out of
    // memory does not leave half of them stored.
    ensure_room(m.sos.items, m.sos.items.size() + add.size());
    for (auto &o : add) m.sos.items.push_back(std::move(o));
  });
}

// Adds to the quadratic objective already present, unlike VLNsetobjective, which replaces it.
VLN_API int VLNaddqpterms(VLNmodel *model, int numqnz, const int *qrow, const int *qcol,
                          const double *qval) {
  return model_call(model, [&](Model &m) {
    check_q_terms(m, numqnz, qrow, qcol, qval);
    m.add_q_terms(numqnz, qrow, qcol, qval);
  });
}

VLN_API int VLNdelq(VLNmodel *model) {
  return model_call(model, [&](Model &m) { m.clear_q(); });
}

// Replaces the linear and quadratic objective and its constant. A sense of 0 keeps the current
// sense. Piecewise-linear parts held in the columns are not touched.
VLN_API int VLNsetobjective(VLNmodel *model, int sense, double constant, int lnz, const int *lind,
                            const double *lval, int qnz, const int *qrow, const int *qcol,
                            const double *qval) {
  return model_call(model, [&](Model &m) {
    if (sense != 0 && sense != VLN_MINIMIZE && sense != VLN_MAXIMIZE)
      fail(VLN_ERROR_INVALID_ARGUMENT, "Invalid objective sense %d", sense);
    check_number(constant, "the objective constant");
    Terms lin = m.merged_col_terms(lnz, lind, lval, "the objective's linear terms");
    check_q_terms(m, qnz, qrow, qcol, qval);
    // The quadratic terms are built in a scratch object, so whatever can throw has run before the
    // model's first change. After that there are just plain assignments and swaps, and the old
    // objective survives a failed call whole.
    ModelContents saved_q;  // only the quadratic members are used
    saved_q.add_q_terms(qnz, qrow, qcol, qval);
    if (sense != 0) m.sense = sense;
    m.objcon = constant;
    // Clears the old coefficients first, since a column absent from lin must end at 0.
    for (auto &c : m.cols.items) c.obj = 0.0;
    // Merging has left one entry per column, so assigning is enough: terms 1.0 and 3.0 on column 2
    // arrive as a single 4.0.
    for (auto &t : lin) m.cols.items[static_cast<size_t>(t.first)].obj = t.second;
    // The swap hands the old terms to the scratch object, which frees them on return.
    m.q_row.swap(saved_q.q_row);
    m.q_col.swap(saved_q.q_col);
    m.q_val.swap(saved_q.q_val);
  });
}

// Index 0 is the model's main linear objective and is written into the columns; index n above 0 is
// kept whole in objn[n - 1]. The quadratic terms and the sense are left alone.
VLN_API int VLNsetobjectiven(VLNmodel *model, int index, int priority, double weight, double abstol,
                             double reltol, const char *name, double constant, int lnz,
                             const int *lind, const double *lval) {
  return model_call(model, [&](Model &m) {
    // The upper limit also bounds memory, because the list below is resized to the index itself.
    if (index < 0 || index > 1000000)
      fail(VLN_ERROR_INVALID_ARGUMENT, "Invalid objective number %d", index);
    for (double v : {weight, abstol, reltol, constant}) check_number(v, "an objective setting");
    ObjN o;
    o.priority = priority;
    o.weight = weight;
    o.abstol = abstol;
    o.reltol = reltol;
    o.name = name_of(name);
    o.constant = constant;
    // Terms of one column add up.
    Terms lin = m.merged_col_terms(lnz, lind, lval, "the objective's terms");
    // Turns the sparse terms into a dense array that reaches just to the highest column used. A
    // single term on column 4 gives five entries, the first four 0.0, so a reader must take
    // columns past the end as 0.
    for (auto &t : lin) {
      if (o.coef.size() <= static_cast<size_t>(t.first))
        o.coef.resize(static_cast<size_t>(t.first) + 1, 0.0);
      o.coef[static_cast<size_t>(t.first)] = t.second;
    }
    if (index == 0) {
      m.objcon = constant;
      // Each column is rewritten, and those beyond the end of coef get 0, so nothing of the former
      // objective stays.
      for (int j = 0; j < m.cols.size(); ++j) {
        size_t u = static_cast<size_t>(j);
        m.cols.items[u].obj = u < o.coef.size() ? o.coef[u] : 0.0;
      }
      // Objective 0's terms live in the columns; its settings are kept beside them.
      o.coef.clear();
      m.obj0 = std::move(o);
      return;
    }
    // Objectives may be set out of order: index 3 on an empty list makes three entries, and the
    // first two hold default values until they are set.
    if (m.objn.size() < static_cast<size_t>(index)) m.objn.resize(static_cast<size_t>(index));
    m.objn[static_cast<size_t>(index - 1)] = std::move(o);
  });
}

// Zero points remove the column's piecewise-linear objective, one point is refused, and two or
// more replace the old one.
VLN_API int VLNsetpwlobj(VLNmodel *model, int var, int npts, const double *x, const double *y) {
  return model_call(model, [&](Model &m) {
    m.check_col(var, "a piecewise-linear objective");
    check_array(x, npts, "points");
    check_array(y, npts, "points");
    if (npts == 1)
      fail(VLN_ERROR_INVALID_PIECEWISE_OBJ, "A piecewise-linear objective needs at least 2 points");
    for (int k = 0; k < npts; ++k) {
      if (!std::isfinite(x[k]) || !std::isfinite(y[k]))
        fail(VLN_ERROR_INVALID_PIECEWISE_OBJ,
             "Point %d of the piecewise-linear objective is not finite", k);
      // Equal x values pass, so x = 0, 1, 1, 2 is accepted and can describe a jump at 1. NaN was
      // refused just above, so the comparison can be relied on.
      if (k > 0 && x[k] < x[k - 1])
        fail(VLN_ERROR_INVALID_PIECEWISE_OBJ,
             "The x values of a piecewise-linear objective must be nondecreasing");
    }
    Column &c = m.cols.items[static_cast<size_t>(var)];
    if (npts == 0)
      c.pwl.reset();
    else
      c.pwl.set(Pwl{std::vector<double>(x, x + npts), std::vector<double>(y, y + npts)});
  });
}

// The arrays carry no capacity, so x and y must have room for all points. A caller can pass null
// for both to learn the count first and then call again.
VLN_API int VLNgetpwlobj(VLNmodel *model, int var, int *nptsP, double *x, double *y) {
  if (nptsP != nullptr) *nptsP = 0;
  return model_call(model, [&](Model &m) {
    m.check_col(var, "a piecewise-linear objective");
    if (nptsP == nullptr) fail(VLN_ERROR_NULL_ARGUMENT, "Null count pointer");
    const Column &c = m.cols.items[static_cast<size_t>(var)];
    // Without a piecewise-linear objective the call succeeds and the count stays at the 0 set on
    // entry.
    if (!c.pwl) return;
    const Pwl &p = *c.pwl;
    *nptsP = static_cast<int>(p.x.size());
    for (size_t k = 0; k < p.x.size(); ++k) {
      if (x != nullptr) x[k] = p.x[k];
      if (y != nullptr) y[k] = p.y[k];
    }
  });
}

// The new tree is built before the assignment, so a refused one leaves the old objective in place.
VLN_API int VLNsetnlobj(VLNmodel *model, int nnodes, const int *opcode, const double *data,
                        const int *parent) {
  return model_call(model,
                    [&](Model &m) { m.nl_obj = make_tree(nnodes, opcode, data, parent, m); });
}

VLN_API int VLNgetnlobj(VLNmodel *model, int *nnodesP, int *opcode, double *data, int *parent) {
  // nnodesP works both ways: on entry it holds the capacity of the arrays, on return the node
  // count. It has to be read before the next line clears it, and a null pointer counts as capacity
  // 0.
  int capacity = nnodesP != nullptr ? *nnodesP : 0;
  if (nnodesP != nullptr) *nnodesP = 0;
  return model_call(
      model, [&](Model &m) { read_tree(m.nl_obj, capacity, nnodesP, opcode, data, parent); });
}

VLN_API int VLNdelnlobj(VLNmodel *model) {
  return model_call(model, [&](Model &m) { m.nl_obj = NLTree(); });
}

VLN_API int VLNaddnlconstr(VLNmodel *model, int nnodes, const int *opcode, const double *data,
                           const int *parent, char sense, double rhs, const char *name) {
  return model_call(model, [&](Model &m) {
    NLConstr c;
    c.sense = check_sense(sense);
    c.rhs = check_number(rhs, "the right-hand side");
    c.name = name_of(name);
    // Checked before anything is stored, because add_nlconstr receives the raw node arrays beside
    // the constraint's sense, right-hand side and name.
    check_tree(nnodes, opcode, data, parent, m);
    m.add_nlconstr(std::move(c), nnodes, opcode, data, parent);
  });
}

// Uses nnodesP as VLNgetnlobj does, as capacity in and count out; the count is already 0 if the
// index is refused.
VLN_API int VLNgetnlconstr(VLNmodel *model, int index, int *nnodesP, int *opcode, double *data,
                           int *parent) {
  int capacity = nnodesP != nullptr ? *nnodesP : 0;
  if (nnodesP != nullptr) *nnodesP = 0;
  return model_call(model, [&](Model &m) {
    if (index < 0 || index >= m.nlconstrs.size())
      fail(VLN_ERROR_INDEX_OUT_OF_RANGE, "Nonlinear constraint index %d out of range (%d)", index,
           m.nlconstrs.size());
    read_tree(m.nl_tree(index), capacity, nnodesP, opcode, data, parent);
  });
}

VLN_API int VLNchgcoeffs(VLNmodel *model, int cnt, const int *cind, const int *vind,
                         const double *val) {
  return model_call(model, [&](Model &m) {
    check_array(cind, cnt, "rows");
    check_array(vind, cnt, "columns");
    check_array(val, cnt, "values");
    for (int k = 0; k < cnt; ++k) {
      m.check_row(cind[k], "a coefficient change");
      m.check_col(vind[k], "a coefficient change");
      if (std::isnan(val[k]) || std::fabs(val[k]) >= kInf)
        fail(VLN_ERROR_INVALID_ARGUMENT, "Invalid coefficient %g", val[k]);
    }
    // A second loop, so a bad entry anywhere in the list stops the call before the first
    // coefficient changes. The changes are applied in the order given.
    for (int k = 0; k < cnt; ++k) m.set_coeff(cind[k], vind[k], val[k]);
  });
}

// Deletions: marks only; indices in the numbering before the commit (pending ones included).
#define VLN_DELETER(fn, store, what)                                                         \
  VLN_API int fn(VLNmodel *model, int num, const int *ind) {                                 \
    return model_call(model, [&](Model &m) {                                                 \
      check_array(ind, num, "indices");                                                      \
      for (int k = 0; k < num; ++k)                                                          \
        if (ind[k] < 0 || ind[k] >= m.store.size())                                          \
          fail(VLN_ERROR_INDEX_OUT_OF_RANGE, "Index %d of a %s to delete out of range (%d)", \
               ind[k], what, m.store.size());                                                \
      for (int k = 0; k < num; ++k) m.store.mark(ind[k]);                                    \
    });                                                                                      \
  }

// In each of these functions the indices are all checked before the first is marked: with 4 items,
// {1, 4} fails on 4 and leaves 1 unmarked. Marking moves nothing, so {0, 1} means the first two
// items and the second index needs no adjustment for the first.
VLN_DELETER(VLNdelvars, cols, "variable")
VLN_DELETER(VLNdelconstrs, rows, "linear constraint")
VLN_DELETER(VLNdelsos, sos, "SOS constraint")
VLN_DELETER(VLNdelqconstrs, qconstrs, "quadratic constraint")
VLN_DELETER(VLNdelnlconstrs, nlconstrs, "nonlinear constraint")
VLN_DELETER(VLNdelgenconstrs, genconstrs, "general constraint")

}  // extern "C"
