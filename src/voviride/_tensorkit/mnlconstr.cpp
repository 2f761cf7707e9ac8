// Class MNLConstr of module _tensorkit: the matrix nonlinear-constraint handle (its table; the
// body is the one the constraint handle classes share).
#include "constr_family.h"

namespace vov::tk {
namespace {

// kFamily takes this text and the four that follow by position, in the order getAttr, setAttr,
// tolist, fromlist, item, with the shape, size and dimension texts after them. They share one
// type, so swapping two still compiles and shows the wrong help for a member.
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
// Nesting depth sets the number of dimensions: by this text [a, b, c] gives shape (3,), and [[a,
// b], [c, d]] gives (2, 2).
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

// The element kind is the handle's own _attrtype (6 from the class).
constexpr family::ConstrFamily kFamily{
    "MNLConstr",
    kConstrarr,
    kNLConstr,
    kNLConstrno,
    0,
    nullptr,
    nullptr,
    "'voviride.NLConstr' object has no attribute '",
    "'voviride.MNLConstr' object has no attribute '",
    "NLConstr",
    "MNLConstr.fromlist expects a list of NLConstrs, '",
    "self, constrarr",
    "cls, nlconstrlist",
    {kGetAttrDoc, kSetAttrDoc, kTolistDoc, kFromlistDoc, kItemDoc,
     "The shape of the matrix nonlinear constraint, as a tuple of ints",
     "The number of NLConstr objects encapsulated by this matrix nonlinear\n        constraint",
     "The number of dimensions of this matrix nonlinear constraint"},
};
// kFamily is a template argument, so its contents have to stay compile-time constants; a value
// known at run time can't go in. Its message texts that stop at an opening quote leave the rest of
// the message to the code that uses them.
constexpr auto kMembers = family::uncounted_members<kFamily, true>();

// No class docstring; declared without bases.
const rt::ClassDef kClass{"MNLConstr", nullptr, kMembers, nullptr};

}  // namespace

// Hands out a reference to a constant of static storage: it stays valid for the whole run,
// repeated calls give the same object, and the caller doesn't own it.
const rt::ClassDef &mnlconstr_class() {
  return kClass;
}

}  // namespace vov::tk
