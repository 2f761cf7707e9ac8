// Declarations of the objective read-back, piecewise-linear objective, batch, tuning, relaxation
// and report members of Model.
#pragma once

#include "model.h"

namespace vov::model {

// objectives.cpp
void model_set_objective_n(py::handle self, py::handle expr, py::handle index, py::handle priority,
                           py::handle weight, py::handle abstol, py::handle reltol,
                           py::handle name);
// The index picks one objective of several, in which case only its linear part is returned.
py::object model_get_objective(py::handle self, py::handle index);
void model_set_pwl_obj(py::handle self, py::handle var, py::handle x, py::handle y);
py::object model_get_pwl_obj(py::handle self, py::handle var);

// relaxation.cpp
py::object model_feasrelax_backend(py::handle self, py::handle relaxobjtype, py::handle minrelax,
                                   py::handle vlen, py::handle clen, py::handle vars,
                                   py::handle lbpen, py::handle ubpen, py::handle constrs,
                                   py::handle rhspen);
// vrelax and crelax are read for their truth value only; both false returns 0 without changing the
// model.
py::object model_feasrelax_s(py::handle self, py::handle relaxobjtype, py::handle minrelax,
                             py::handle vrelax, py::handle crelax);
// Each list may be None, but a penalty list that is given must be as long as the list it belongs
// to.
py::object model_feasrelax(py::handle self, py::handle relaxobjtype, py::handle minrelax,
                           py::handle vars, py::handle lbpen, py::handle ubpen, py::handle constrs,
                           py::handle rhspen);

// tuning.cpp
void model_tune(py::handle self, py::handle callback);
void model_get_tune_result(py::handle self, py::handle i);
void model_write_tune_result(py::handle self, py::handle result, py::handle filename);

// reporting.cpp
void model_display(py::handle self, py::handle obj);
void model_print_attr(py::handle self, py::handle attrname, py::handle filter);
// The index counts across the constraint kinds, not within one of them.
py::object model_get_constr_name(py::handle self, py::handle index);
void model_print_stats(py::handle self);
void model_print_quality(py::handle self);
// Returns the batch id as a str, and raises if the library reports an error code.
py::object model_optimize_batch(py::handle self);

// reporting_docs.cpp
extern const char kSetObjectiveNDoc[];
// The extern matters: a const array at namespace scope is otherwise local to its source file, so
// the defining file has to include this header for its arrays to be visible to the linker. The
// length is not known here, so sizeof cannot be applied to these names in other files.
extern const char kGetObjectiveDoc[];
extern const char kSetPWLObjDoc[];
extern const char kGetPWLObjDoc[];
extern const char kPrintAttrDoc[];
extern const char kPrintStatsDoc[];
extern const char kPrintQualityDoc[];
extern const char kOptimizeBatchDoc[];
extern const char kFeasRelaxSDoc[];
extern const char kFeasRelaxDoc[];
extern const char kTuneDoc[];
extern const char kGetTuneResultDoc[];

}  // namespace vov::model
