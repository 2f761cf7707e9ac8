// The batch service's worker: rebuilds a stored request's model and solves it.
#pragma once

#include <string>

#include "voviride/vln_constants.h"

namespace vln {

struct WorkerOutcome {
  int status = VLN_BATCH_FAILED;  // VLN_BATCH_COMPLETED or VLN_BATCH_FAILED
  int errorcode = 0;
  std::string errormessage;
  std::string solution;  // the JSON solution when completed
};

// Solves the request text written by VLNoptimizebatch; never throws.
WorkerOutcome solve_request(const std::string &request) noexcept;

}  // namespace vln
