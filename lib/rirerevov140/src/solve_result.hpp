// What a solve or an IIS computation leaves on a model for the solution attributes to read.
#pragma once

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
  double objval = 0.0;
  bool has_bound = false;
  double objbound = 0.0;
  std::vector<double> x, slack;  // by column and by row, when solcount > 0
  // Solutions 2, 3, ... of the pool (SolutionNumber 1, 2, ...) and their objective values.
  std::vector<std::vector<double>> pool_x;
  std::vector<double> pool_obj;
  bool has_duals = false;
  std::vector<double> rc, pi;
  bool has_basis = false;
  std::vector<int> vbasis, cbasis;
  // Basic variable of each basis position: j < NumVars column j, NumVars + i the slack of row i.
  std::vector<int> basis_head;
  // Irreducible infeasible subsystem, after VLNcomputeIIS.
  bool has_iis = false;
  std::vector<int> iis_lb, iis_ub, iis_constr;
};

}  // namespace vln
