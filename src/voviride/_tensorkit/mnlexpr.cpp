// Class MNLExpr of module _tensorkit: the matrix nonlinear expression (member table).
#include "tensorkit.h"

namespace vov::tk {
namespace {

const rt::Member kMembers[] = {
    rt::value("__array_priority__", "100"),
    rt::placeholder("__init__"),
    rt::placeholder("__repr__"),
    placeholder_static("_coerce_to_exprtree_array"),
    placeholder_class("_from_ndarray"),
    placeholder_class("_from_mvar"),
    placeholder_class("_from_mlinexpr"),
    placeholder_class("_from_mquadexpr"),
    placeholder_getter("shape", "Shape of the matrix nonlinear expression."),
    placeholder_getter("size", "Number of elements of the matrix nonlinear expression."),
    placeholder_getter("ndim", "Number of dimensions of the matrix nonlinear expression."),
    rt::placeholder("__getitem__"),
    rt::placeholder("__setitem__"),
    rt::placeholder("item"),
    rt::placeholder("_dispatch_unary_op"),
    rt::placeholder("_idispatch_unary_op"),
    rt::placeholder("_dispatch_binary_op"),
    rt::placeholder("_rdispatch_binary_op"),
    rt::placeholder("_idispatch_binary_op"),
    rt::placeholder("__eq__"),
    rt::placeholder("__ne__"),
    rt::placeholder("__le__"),
    rt::placeholder("__ge__"),
    rt::placeholder("__neg__"),
    rt::placeholder("__add__"),
    rt::placeholder("__radd__"),
    rt::placeholder("__iadd__"),
    rt::placeholder("__sub__"),
    rt::placeholder("__rsub__"),
    rt::placeholder("__isub__"),
    rt::placeholder("__mul__"),
    rt::placeholder("__rmul__"),
    rt::placeholder("__imul__"),
    rt::placeholder("__pow__"),
    rt::placeholder("__rpow__"),
    rt::placeholder("__ipow__"),
    rt::placeholder("__truediv__"),
    rt::placeholder("__rtruediv__"),
    rt::placeholder("__itruediv__"),
    placeholder_static("_sum_terms"),
    placeholder_static("_multiply_term_sparse_right"),
    placeholder_static("_multiply_term_sparse_left"),
    rt::placeholder("__matmul__"),
    rt::placeholder("__rmatmul__"),
    rt::placeholder("sum"),
};

constexpr const char *kDoc =
    "Matrix nonlinear expression handle: an array of NLExpr objects.\n"
    "\n"
    "MNLExpr objects arise from operations with MVar objects and from the package's nonlinear\n"
    "functions (sqrt, exp, log, ...) applied to matrix objects. Shape, dimensions and\n"
    "broadcasting follow numpy.ndarray.";

const rt::ClassDef kClass{"MNLExpr", "object", kMembers, kDoc};

}  // namespace

const rt::ClassDef &mnlexpr_class() {
  return kClass;
}

}  // namespace vov::tk
