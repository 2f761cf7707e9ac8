// The feasibility relaxation: artificial columns for the relaxable bounds and rows, a penalty
// objective (linear, quadratic or counting), and with minimal relaxation a solve of it whose
// optimum then bounds the penalty under the restored objective. The relaxed model is built on a
// private copy and replaces the model's contents only when every step succeeded.
#include <cmath>
#include <string>
#include <vector>

#include "boundary.hpp"
#include "params_table.hpp"
#include "registry.hpp"

namespace vln {
namespace {

// Pairs a violation-measuring column, whose lower bound of 0 makes it nonnegative, with the weight
// its penalty carries. The position in the vector matters too: with counting penalties, entry k
// here belongs to entry k of the binaries.
struct Artificial {
  int col;         // index in the copy
  double penalty;  // weight in the penalty objective
};

// The objective parts that the penalty objective replaces for a while.
struct SavedObjective {
  int sense;
  double objcon;
  std::vector<double> obj;
  std::vector<Boxed<Pwl>> pwl;
  std::vector<int> q_row, q_col;
  std::vector<double> q_val;
  NLTree nl_obj;
  std::vector<ObjN> objn;
  ObjN obj0;
};

// Moves the objective of the first ncols columns into the returned value and leaves an empty
// minimisation. Columns beyond ncols are not touched; they are the added ones, created with
// objective 0. The caller holds the model's lock, since the fields are edited directly.
SavedObjective take_objective(Model &c, int ncols) {
  SavedObjective s{c.sense, c.objcon, {}, {}, c.q_row, c.q_col, c.q_val, c.nl_obj, c.objn, c.obj0};
  for (int j = 0; j < ncols; ++j) {
    Column &col = c.cols.items[static_cast<size_t>(j)];
    s.obj.push_back(col.obj);
    s.pwl.push_back(std::move(col.pwl));
    col.obj = 0.0;
    col.pwl.reset();
  }
  c.sense = VLN_MINIMIZE;
  c.objcon = 0.0;
  c.clear_q();
  c.nl_obj = NLTree{};
  c.objn.clear();
  c.obj0 = ObjN{};
  return s;
}

// Puts back what take_objective saved and empties s in doing so, so it works once per save.
// Columns must still stand in their old order, because values are matched by index.
void restore_objective(Model &c, SavedObjective &s) {
  // Zeroing all columns first also removes linear penalties, which sit on columns past the end of
  // s.obj that the loop below never reaches.
  for (auto &col : c.cols.items) col.obj = 0.0;
  c.clear_q();
  for (size_t j = 0; j < s.obj.size(); ++j) {
    Column &col = c.cols.items[j];
    col.obj = s.obj[j];
    col.pwl = std::move(s.pwl[j]);
  }
  c.sense = s.sense;
  c.objcon = s.objcon;
  c.q_row = std::move(s.q_row);
  c.q_col = std::move(s.q_col);
  c.q_val = std::move(s.q_val);
  c.nl_obj = std::move(s.nl_obj);
  c.objn = std::move(s.objn);
  c.obj0 = std::move(s.obj0);
}

// A null array relaxes nothing, and a penalty of VLN_INFINITY or more keeps that bound or row
// hard. Zero is accepted, so the violation is then free.
bool relaxable(const double *pen, int i) {
  if (pen == nullptr) return false;
  double p = pen[i];
  if (std::isnan(p) || p < 0.0)
    fail(VLN_ERROR_INVALID_ARGUMENT, "Penalty %d is negative or not a number", i);
  return p < VLN_INFINITY;
}

}  // namespace
}  // namespace vln

using namespace vln;

extern "C" {

// Commits pending changes first so that indices in the model and its copy agree, then builds the
// relaxation on the copy. With minrelax 0 the penalty simply stays as the objective and *feasobjP
// is 0; otherwise the penalty is minimised, the old objective returns and a row caps the penalty.
VLN_API int VLNfeasrelax(VLNmodel *model, int relaxobjtype, int minrelax, const double *lbpen,
                         const double *ubpen, const double *rhspen, double *feasobjP) {
  if (feasobjP != nullptr) *feasobjP = 0.0;
  if (int code = VLNupdatemodel(model)) return code;
  VLNmodel *copy = nullptr;
  if (int code = VLNcopymodeltoenv(model, nullptr, &copy)) return code;
  struct Release {
    VLNmodel *h;
    ~Release() { VLNfreemodel(h); }
  } release{copy};
  return model_call(model, [&](Model &m) {
    if (relaxobjtype < 0 || relaxobjtype > 2)
      fail(VLN_ERROR_INVALID_ARGUMENT, "Invalid relaxation objective type %d", relaxobjtype);
    std::shared_ptr<Model> cm = find_model(copy);
    if (!cm) fail(VLN_ERROR_INVALID_HANDLE, "The relaxation copy is gone");
    m.terminate_requested.store(false);
    cm->solved_for = find_model(model);
    // Turns a failed call on the copy into an exception carrying the copy's message, which must be
    // fetched before the copy is freed.
    auto check = [&](int rc) {
      if (rc != 0) fail(rc, "%s", VLNgetmerrormsg(copy));
    };
    VLNsetintparam(VLNgetenv(copy), "OutputFlag", 0);
    double bigm;
    {
      std::lock_guard lock(m.env->mutex);
      bigm = m.env->params[static_cast<size_t>(find_param("FeasRelaxBigM"))].d;
    }
    const int ncols = m.cols.committed, nrows = m.rows.committed;
    // Predicts the index of the next added column. It holds only while columns are appended one at
    // a time and counted here.
    int next = ncols;
    std::vector<Artificial> art;
    struct BoundRow {
      int col, art;
      char sense;
      double rhs;
    };
    std::vector<BoundRow> bound_rows;
    auto add_col = [&](int nnz, int row, double coef, const std::string &name, double pen) {
      check(
          VLNaddvar(copy, nnz, &row, &coef, 0.0, 0.0, VLN_INFINITY, VLN_CONTINUOUS, name.c_str()));
      art.push_back({next, pen});
      return next++;
    };
    for (int j = 0; j < ncols; ++j) {
      const Column &c = m.cols.items[static_cast<size_t>(j)];
      const std::string name = col_label(m, j);
      // The penalty is tested before the bound, so a negative or NaN entry is refused even where
      // the bound is infinite.
      if (relaxable(lbpen, j) && c.lb > -kInf) {
        int v = add_col(0, 0, 0.0, "ArtL_" + name, lbpen[j]);
        bound_rows.push_back({j, v, VLN_GREATER_EQUAL, c.lb});
      }
      if (relaxable(ubpen, j) && c.ub < kInf) {
        int v = add_col(0, 0, 0.0, "ArtU_" + name, ubpen[j]);
        bound_rows.push_back({j, v, VLN_LESS_EQUAL, c.ub});
      }
    }
    for (int i = 0; i < nrows; ++i) {
      if (!relaxable(rhspen, i)) continue;
      const Row &r = m.rows.items[static_cast<size_t>(i)];
      const std::string name = row_label(m, i);
      // ArtN lowers the row's activity and ArtP raises it; an equality gets both. For x <= 4 with
      // x = 6, ArtN = 2 gives 6 - 2 <= 4.
      if (r.sense != VLN_GREATER_EQUAL) add_col(1, i, -1.0, "ArtN_" + name, rhspen[i]);
      if (r.sense != VLN_LESS_EQUAL) add_col(1, i, 1.0, "ArtP_" + name, rhspen[i]);
    }
    // Counting penalties: a binary per artificial column, which may be nonzero only when it is 1.
    std::vector<int> counted;
    if (relaxobjtype == 2) {
      for (const Artificial &a : art) {
        check(VLNaddvar(copy, 0, nullptr, nullptr, 0.0, 0.0, 1.0, VLN_BINARY, nullptr));
        counted.push_back(next++);
        (void)a;
      }
    }
    check(VLNupdatemodel(copy));
    // The bound becomes a row and is then lifted from the column, otherwise it would still hold.
    // For a lower bound of 2, x = -1 satisfies x + ArtL >= 2 with ArtL = 3.
    for (const BoundRow &b : bound_rows) {
      int ind[2] = {b.col, b.art};
      double val[2] = {1.0, b.sense == VLN_GREATER_EQUAL ? 1.0 : -1.0};
      check(VLNaddconstr(copy, 2, ind, val, b.sense, b.rhs, nullptr));
      check(VLNsetdblattrelement(copy, b.sense == VLN_GREATER_EQUAL ? "LB" : "UB", b.col,
                                 b.sense == VLN_GREATER_EQUAL ? -VLN_INFINITY : VLN_INFINITY));
    }
    // The row art - bigm * binary <= 0 forces the artificial to 0 when the binary is 0, and caps
    // the violation at bigm when it is 1.
    for (size_t k = 0; k < counted.size(); ++k) {
      int ind[2] = {art[k].col, counted[k]};
      double val[2] = {1.0, -bigm};
      check(VLNaddconstr(copy, 2, ind, val, VLN_LESS_EQUAL, 0.0, nullptr));
    }
    check(VLNupdatemodel(copy));

    // The penalty objective, and the terms of the bound on it.
    std::vector<int> pind;
    std::vector<double> pval;
    for (size_t k = 0; k < art.size(); ++k) {
      pind.push_back(relaxobjtype == 2 ? counted[k] : art[k].col);
      pval.push_back(art[k].penalty);
    }
    SavedObjective saved;
    {
      std::lock_guard lock(cm->mutex);
      saved = take_objective(*cm, ncols);
      for (size_t k = 0; k < pind.size(); ++k) {
        // With penalty 3 and violation 2, the linear type costs 6, the quadratic 3 * 2 * 2 = 12,
        // and counting 3, as its weight sits on the binary.
        if (relaxobjtype == 1)
          cm->add_q_terms(1, &pind[k], &pind[k], &pval[k]);
        else
          cm->cols.items[static_cast<size_t>(pind[k])].obj = pval[k];
      }
    }
    double feasobj = 0.0;
    if (minrelax != 0) {
      check(VLNoptimize(copy));
      int status = 0;
      check(VLNgetintattr(copy, "Status", &status));
      // Any other status gives up, since the cap below needs a proven minimum; the caller's model
      // still has its old contents.
      if (status != VLN_STATUS_OPTIMAL)
        fail(VLN_ERROR_NUMERIC, "The relaxed model could not be solved to optimality (status %d)",
             status);
      check(VLNgetdblattr(copy, "ObjVal", &feasobj));
      {
        std::lock_guard lock(cm->mutex);
        restore_objective(*cm, saved);
      }
      // The penalty stays at its optimum, up to a tolerance that keeps the bound feasible.
      double limit = feasobj + 1e-6 * std::max(1.0, std::fabs(feasobj));
      int n = static_cast<int>(pind.size());
      // The cap repeats the penalty's own terms, so squared ones need a quadratic constraint. An
      // optimum of 0 gives a limit of 1e-6, and 200 gives 200.0002.
      if (relaxobjtype == 1)
        check(VLNaddqconstr(copy, 0, nullptr, nullptr, n, pind.data(), pind.data(), pval.data(),
                            VLN_LESS_EQUAL, limit, "feasRelaxPenalty"));
      else
        check(VLNaddconstr(copy, n, pind.data(), pval.data(), VLN_LESS_EQUAL, limit,
                           "feasRelaxPenalty"));
      check(VLNupdatemodel(copy));
    }
    std::lock_guard lock(cm->mutex);
    // Only the ModelContents part moves, so the caller's handle still refers to the same Model
    // object. The held solution is then dropped because the columns and rows have changed.
    static_cast<ModelContents &>(m) = std::move(static_cast<ModelContents &>(*cm));
    m.solution.reset();
    if (feasobjP != nullptr) *feasobjP = feasobj;
  });
}

}  // extern "C"
