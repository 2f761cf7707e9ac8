// Class MConstr of module _tensorkit: the matrix linear-constraint handle (member table).
#include "tensorkit.h"

namespace vov::tk {
namespace {

const rt::Member kMembers[] = {
    rt::placeholder("__init__"),
    rt::placeholder("__dir__"),
    rt::placeholder("__repr__"),
    rt::placeholder("__getitem__"),
    rt::placeholder("__getattr__"),
    rt::placeholder("__setattr__"),
    rt::placeholder("item"),
    rt::placeholder("_idxarr"),
    rt::placeholder("_numrows"),
    rt::placeholder("tolist"),
    placeholder_class("fromlist"),
    rt::placeholder("getAttr"),
    rt::placeholder("setAttr"),
    rt::placeholder("prefetchAttr"),
    placeholder_getter("shape", "Shape of the matrix constraint."),
    placeholder_getter("size", "Number of elements of the matrix constraint."),
    placeholder_getter("ndim", "Number of dimensions of the matrix constraint."),
    placeholder_getter("_typename"),
    placeholder_getter("_typeenum"),
};

constexpr const char *kDoc =
    "Matrix constraint handle: an array of Constr objects.\n"
    "\n"
    "Usually received as the result of Model.addConstr() with an MLinExpr comparison.";

const rt::ClassDef kClass{"MConstr", "object", kMembers, kDoc};

}  // namespace

const rt::ClassDef &mconstr_class() {
  return kClass;
}

}  // namespace vov::tk
