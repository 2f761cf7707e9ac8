// Class MQuadExpr of module _tensorkit: the matrix quadratic expression (member table).
#include "tensorkit.h"

namespace vov::tk {
namespace {

const rt::Member kMembers[] = {
    rt::value("__array_priority__", "100"),
    rt::value("_keep_compact", "1"),
    rt::placeholder("__init__"),
    rt::placeholder("__repr__"),
    placeholder_getter("shape", "Shape of the matrix quadratic expression."),
    placeholder_getter("ndim", "Number of dimensions of the matrix quadratic expression."),
    placeholder_getter("size", "Number of elements of the matrix quadratic expression."),
    placeholder_getter("_is_compact"),
    placeholder_static("_allows_compact"),
    rt::placeholder("item"),
    rt::placeholder("_add_quadpart"),
    rt::placeholder("_concat_quadparts"),
    rt::placeholder("_extract_xQy"),
    rt::placeholder("_extract_quadexpr"),
    rt::placeholder("_to_full"),
    rt::placeholder("_convert_to_full"),
    placeholder_class("zeros"),
    placeholder_class("_zeros_full"),
    placeholder_class("_from_mvar_times_mvar"),
    placeholder_class("_from_quad_expr"),
    placeholder_class("_from_quadfun"),
    placeholder_class("_from_quadfun_compact"),
    placeholder_class("_from_quadfun_full"),
    placeholder_class("_from_mlinexpr"),
    rt::placeholder("__getitem__"),
    rt::placeholder("__setitem__"),
    rt::placeholder("_setitem_linear"),
    rt::placeholder("_setitem_mquadexpr"),
    rt::placeholder("copy"),
    rt::placeholder("_copy_compact"),
    rt::placeholder("_copy_quadparts"),
    rt::placeholder("_copy_full"),
    rt::placeholder("_normalize"),
    rt::placeholder("_flatten"),
    rt::placeholder("sum"),
    rt::placeholder("__iadd__"),
    rt::placeholder("_iadd_compact_mquadexpr"),
    rt::placeholder("_iadd_full_mquadexpr"),
    rt::placeholder("__add__"),
    rt::placeholder("_add_full_mlinexpr"),
    rt::placeholder("_add_compact_mquadexpr"),
    rt::placeholder("_add_full_mquadexpr"),
    rt::placeholder("_add_compact_mlinexpr"),
    rt::placeholder("__radd__"),
    rt::placeholder("__sub__"),
    rt::placeholder("__rsub__"),
    rt::placeholder("__isub__"),
    rt::placeholder("__itruediv__"),
    rt::placeholder("__truediv__"),
    rt::placeholder("__rtruediv__"),
    rt::placeholder("__imul__"),
    rt::placeholder("_imul_compact_scalar"),
    rt::placeholder("_imul_compact_ndarray"),
    rt::placeholder("_imul_full_scalar"),
    rt::placeholder("_imul_full_ndarray"),
    rt::placeholder("__mul__"),
    rt::placeholder("__rmul__"),
    rt::placeholder("_mul_compact_ndarray"),
    rt::placeholder("_mul_full_ndarray"),
    rt::placeholder("__matmul__"),
    rt::placeholder("_matmul_compact_ndarray_or_spmatrix"),
    rt::placeholder("_matmul_full_ndarray_or_spmatrix"),
    rt::placeholder("__rmatmul__"),
    rt::placeholder("_rmatmul_compact_ndarray_or_spmatrix"),
    rt::placeholder("_rmatmul_full_ndarray_or_spmatrix"),
    rt::placeholder("getValue"),
    rt::placeholder("_getConstant"),
    rt::placeholder("clear"),
    placeholder_static("_clear_quad_array"),
    rt::placeholder("__le__"),
    rt::placeholder("__ge__"),
    rt::placeholder("__eq__"),
    rt::placeholder("__ne__"),
    rt::placeholder("__pos__"),
    rt::placeholder("__neg__"),
    rt::placeholder("__pow__"),
    rt::placeholder("__rpow__"),
};

constexpr const char *kDoc =
    "Matrix quadratic expression handle: an array of QuadExpr objects.\n"
    "\n"
    "MQuadExpr objects arise from operations with MVar and MLinExpr objects, for example the\n"
    "product x @ Q @ y of matrix variables and a matrix; MQuadExpr.zeros() makes an all-zero\n"
    "one. Shape, dimensions and broadcasting follow numpy.ndarray.";

const rt::ClassDef kClass{"MQuadExpr", "object", kMembers, kDoc};

}  // namespace

const rt::ClassDef &mquadexpr_class() {
  return kClass;
}

}  // namespace vov::tk
