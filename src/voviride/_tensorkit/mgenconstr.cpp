// Class MGenConstr of module _tensorkit: the matrix general-constraint handle (member table).
#include "tensorkit.h"

namespace vov::tk {
namespace {

const rt::Member kMembers[] = {
    rt::placeholder("__init__"),
    rt::placeholder("__dir__"),
    rt::placeholder("__repr__"),
    placeholder_getter("shape", "Shape of the matrix general constraint."),
    placeholder_getter("size", "Number of elements of the matrix general constraint."),
    placeholder_getter("ndim", "Number of dimensions of the matrix general constraint."),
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
const rt::ClassDef kClass{"MGenConstr", nullptr, kMembers, nullptr};

}  // namespace

const rt::ClassDef &mgenconstr_class() {
  return kClass;
}

}  // namespace vov::tk
