// Class MNLConstr of module _tensorkit: the matrix nonlinear-constraint handle (its table; the
// body is the one the constraint handle classes share).
#include "constr_family.h"

namespace vov::tk {
namespace {

const rt::Name kNLConstr{"NLConstr"};
const rt::Name kNLConstrno{"_nlconstrno"};

// The element kind is the handle's own _attrtype (6 from the class).
constexpr family::ConstrFamily kFamily{
    "MNLConstr",
    family::kConstrarr,
    kNLConstr,
    kNLConstrno,
    0,
    nullptr,
    nullptr,
    "'voviride.NLConstr' object has no attribute '",
    "'voviride.MNLConstr' object has no attribute '",
    "NLConstr",
    "MNLConstr.fromlist expects a list of NLConstrs, '",
};
using M = family::Members<kFamily>;

constexpr const char *kGetAttrDoc =
    "ROUTINE:\n  getAttr(attrname)\n\n"
    "PURPOSE:\n  Request the values of a nonlinear constraint attribute.\n\n"
    "ARGUMENTS:\n  attrname (string): The name of the requested attribute.\n\n"
    "RETURN VALUE:\n  NumPy ndarray of values.\n\n"
    "NOTES:\n  For a list of all attributes, see help(VLN.attr).";
constexpr const char *kSetAttrDoc =
    "ROUTINE:\n  setAttr(attrname, value)\n\n"
    "PURPOSE:\n  Change the values of a nonlinear constraint attribute.\n\n"
    "ARGUMENTS:\n  attrname (string): The name of the attribute.\n"
    "  value (ndarray): The new values, with a dtype suiting the attribute type; a scalar is\n"
    "    promoted to the appropriate shape.\n\n"
    "RETURN VALUE:\n  None.\n\n"
    "NOTES:\n  Attribute changes are lazy: they take effect at the next Model.update() or\n"
    "  Model.optimize(). For a list of all attributes, see help(VLN.attr).";
constexpr const char *kTolistDoc =
    "ROUTINE:\n  tolist()\n\n"
    "PURPOSE:\n  Convert this matrix nonlinear constraint into a list of NLConstr objects.\n\n"
    "ARGUMENTS:\n  None.\n\n"
    "RETURN VALUE:\n  A list of NLConstr objects.";
constexpr const char *kFromlistDoc =
    "ROUTINE:\n  fromlist(nlconstrlist)\n\n"
    "PURPOSE:\n  Convert a list of NLConstr objects into an MNLConstr object. The shape is\n"
    "  inferred from the contents of the list: a list of NLConstr objects produces a 1-D\n"
    "  MNLConstr, a list of lists of NLConstr objects a 2-D MNLConstr, and so on.\n\n"
    "ARGUMENTS:\n  nlconstrlist: The NLConstr objects that populate the returned MNLConstr.\n\n"
    "RETURN VALUE:\n  The MNLConstr corresponding to the input constraints.";
constexpr const char *kItemDoc =
    "If this matrix nonlinear constraint contains exactly one NLConstr object,\n"
    "the NLConstr object is returned.";

const rt::Member kMembers[] = {
    rt::value("_attrtype", "6"),
    rt::method<M::init>("__init__", "self, constrarr"),
    rt::method<M::dir>("__dir__", "self"),
    rt::method<M::repr>("__repr__", "self"),
    rt::property<M::shape>("shape",
                           "The shape of the matrix nonlinear constraint, as a tuple of ints"),
    rt::property<M::size>("size",
                          "The number of NLConstr objects encapsulated by this matrix nonlinear\n"
                          "        constraint"),
    rt::property<M::ndim>("ndim", "The number of dimensions of this matrix nonlinear constraint"),
    rt::method<M::item>("item", "self", kItemDoc),
    rt::method<M::tolist>("tolist", "self", kTolistDoc),
    rt::class_method<M::fromlist>("fromlist", "cls, nlconstrlist", kFromlistDoc),
    rt::property<M::typename_>("_typename"),
    rt::property<M::typeenum>("_typeenum"),
    rt::method<M::getitem>("__getitem__", "self, obj"),
    rt::method<M::idxarr>("_idxarr", "self"),
    rt::method<M::get_attr>("getAttr", "self, attrname", kGetAttrDoc),
    rt::method<M::set_attr>("setAttr", "self, attrname, value", kSetAttrDoc),
    rt::method<M::getattr>("__getattr__", "self, name"),
    rt::method<M::setattr>("__setattr__", "self, name, value"),
};

// No class docstring; declared without bases.
const rt::ClassDef kClass{"MNLConstr", nullptr, kMembers, nullptr};

}  // namespace

const rt::ClassDef &mnlconstr_class() {
  return kClass;
}

}  // namespace vov::tk
