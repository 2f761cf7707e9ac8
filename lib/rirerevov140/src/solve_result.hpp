// What a solve or an IIS computation leaves on a model for the solution attributes to read.
#pragma once

#include <cmath>
#include <vector>

#include "voviride/vln_constants.h"

namespace vln {

struct Solution {
  int status = VLN_STATUS_LOADED;
  bool is_mip = false;
  double runtime = 0.0;
  double itercount = 0.0;
  double bar_itercount = 0.0;
  double nodecount = 0.0;
  int solcount = 0;      // feasible points found: x and slack hold the best one
  bool by_scip = false;  // solved by SCIP (no duals or basis)
  bool by_ipm = false;   // solved by the interior point (duals, but no basis)
  double objval = 0.0;
  bool has_bound = false;
  double objbound = 0.0;
  // The relative gap between objval and objbound: infinite without a point or a finite bound,
  // or where the objective value is zero and the bound is not.
  double mip_gap() const {
    if (solcount == 0 || !has_bound || std::fabs(objbound) >= VLN_INFINITY) return VLN_INFINITY;
    if (objval == objbound) return 0.0;
    if (objval == 0.0) return VLN_INFINITY;
    return std::fabs(objval - objbound) / std::fabs(objval);
  }
  std::vector<double> x, slack;  // by column and by row, when solcount > 0
  // Solutions 2, 3, ... of the pool (SolutionNumber 1, 2, ...) and their objective values.
  std::vector<std::vector<double>> pool_x;
  std::vector<double> pool_obj;
  bool has_duals = false;
  std::vector<double> rc, pi;
  std::vector<double> qcpi;  // by quadratic row, with the duals of a model that has them
  bool has_basis = false;
  std::vector<int> vbasis, cbasis;
  // Basic variable of each basis position: j < NumVars column j, NumVars + i the slack of row i.
  std::vector<int> basis_head;
  // Certificates of an LP that HiGHS found unbounded (a ray by column) or infeasible (Farkas
  // multipliers by row and the proof's margin), when InfUnbdInfo was 1; see solve_certificates.
  bool has_ray = false, has_farkas = false;
  std::vector<double> unbd_ray, farkas_dual;
  double farkas_proof = 0.0;
  // An LP solved to optimality keeps HiGHS's basis (its own status codes), from which the
  // sensitivity ranges are computed when first read (sensitivity_ranges in solve.hpp).
  bool has_sa_basis = false;
  std::vector<int> sa_col_status, sa_row_status;
  struct Ranges {
    bool computed = false, valid = false;
    std::vector<double> obj_low, obj_up, lb_low, lb_up, ub_low, ub_up, rhs_low, rhs_up;
  };
  // Filled under the model's lock by the first read (every attribute read holds it).
  mutable Ranges sa;
  // Irreducible infeasible subsystem, after VLNcomputeIIS.
  bool has_iis = false;
  std::vector<int> iis_lb, iis_ub, iis_constr;
};

}  // namespace vln
