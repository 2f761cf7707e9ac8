// Class MNLConstr of module _tensorkit: the matrix nonlinear-constraint handle (member table).
#include "tensorkit.h"

namespace vov::tk {
namespace {

const rt::Member kMembers[] = {
    rt::value("_attrtype", "6"),
    rt::placeholder("__init__"),
    rt::placeholder("__dir__"),
    rt::placeholder("__repr__"),
    placeholder_getter("shape", "Shape of the matrix nonlinear constraint."),
    placeholder_getter("size", "Number of elements of the matrix nonlinear constraint."),
    placeholder_getter("ndim", "Number of dimensions of the matrix nonlinear constraint."),
    rt::placeholder("item"),
    rt::placeholder("tolist"),
    placeholder_class("fromlist"),
    placeholder_getter("_typename"),
    placeholder_getter("_typeenum"),
    rt::placeholder("__getitem__"),
    rt::placeholder("_idxarr"),
    rt::placeholder("getAttr"),
    rt::placeholder("setAttr"),
    rt::placeholder("__getattr__"),
    rt::placeholder("__setattr__"),
};

// No class docstring; declared without bases.
const rt::ClassDef kClass{"MNLConstr", nullptr, kMembers, nullptr};

}  // namespace

const rt::ClassDef &mnlconstr_class() {
  return kClass;
}

}  // namespace vov::tk
