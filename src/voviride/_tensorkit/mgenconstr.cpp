// Class MGenConstr of module _tensorkit: the matrix general-constraint handle (its table; the body
// is the one the constraint handle classes share).
#include "constr_family.h"

namespace vov::tk {
namespace {

// The five documentation strings from here on are handed to the family table below, which takes
// them by position.
constexpr const char *kGetAttrDoc =
    "ROUTINE:\n  getAttr(attrname)\n\n"
    "PURPOSE:\n  Request the values of a general constraint attribute.\n\n"
    "ARGUMENTS:\n  attrname (string): The name of the requested attribute.\n\n"
    "RETURN VALUE:\n  NumPy ndarray of values.\n\n"
    "EXAMPLE:\n  mgc = model.addGenConstrIndicator(z, True, A @ x <= b)\n"
    "  model.computeIIS()\n  print(mgc.getAttr(\"IISGenConstr\"))\n\n"
    "NOTES:\n  For a list of all attributes, see help(VLN.attr).";
constexpr const char *kSetAttrDoc =
    "ROUTINE:\n  setAttr(attrname, value)\n\n"
    "PURPOSE:\n  Change the values of a general constraint attribute.\n\n"
    "ARGUMENTS:\n  attrname (string): The name of the attribute.\n"
    "  value (ndarray): The new values, with a dtype suiting the attribute type; a scalar is\n"
    "    promoted to the appropriate shape.\n\n"
    "RETURN VALUE:\n  None.\n\n"
    "EXAMPLE:\n  mgc = model.addGenConstrIndicator(z, True, A @ x <= b)\n"
    "  mgc.setAttr(\"IISGenConstrForce\", 1)\n  model.computeIIS()\n\n"
    "NOTES:\n  Attribute changes are lazy: they take effect at the next Model.update() or\n"
    "  Model.optimize(). For a list of all attributes, see help(VLN.attr).";
constexpr const char *kTolistDoc =
    "ROUTINE:\n  tolist()\n\n"
    "PURPOSE:\n  Convert this matrix general constraint into a list of GenConstr objects.\n\n"
    "ARGUMENTS:\n  None.\n\n"
    "RETURN VALUE:\n  A list of GenConstr objects.\n\n"
    "EXAMPLE:\n  mgc = model.addGenConstrIndicator(z, True, A @ x <= b)\n"
    "  genconstrlist = mgc.tolist()";
// In the example the flat list of four gives shape (4,), and the two lists of two give shape (2,
// 2).
constexpr const char *kFromlistDoc =
    "ROUTINE:\n  fromlist(genconstrlist)\n\n"
    "PURPOSE:\n  Convert a list of GenConstr objects into an MGenConstr object. The shape is\n"
    "  inferred from the contents of the list: a list of GenConstr objects produces a 1-D\n"
    "  MGenConstr, a list of lists of GenConstr objects a 2-D MGenConstr, and so on.\n\n"
    "ARGUMENTS:\n  genconstrlist: The GenConstr objects that populate the returned MGenConstr.\n\n"
    "RETURN VALUE:\n  The MGenConstr corresponding to the input constraints.\n\n"
    "EXAMPLE:\n  gc0, gc1, gc2, gc3 = model.getGenConstrs()\n"
    "  mgc_1d = MGenConstr.fromlist([gc0, gc1, gc2, gc3])  # 1-D MGenConstr\n"
    "  mgc_2d = MGenConstr.fromlist([[gc0, gc1], [gc2, gc3]])  # 2-D MGenConstr";
constexpr const char *kItemDoc =
    "If this matrix general constraint contains exactly one GenConstr object,\n"
    "the GenConstr object is returned.";

// The initialiser is positional, and many neighbouring entries are plain strings, so two swapped
// entries would still compile and only show up as wrong messages or help texts. In the inner
// braces the order is getAttr, setAttr, tolist, fromlist, item, then the texts for shape, element
// count and number of dimensions. The message entries that stop at an opening quote are prefixes,
// not whole messages.
constexpr family::ConstrFamily kFamily{
    "MGenConstr",
    kConstrarr,
    kGenConstr,
    kGenConstrno,
    5,
    nullptr,
    nullptr,
    "'voviride.GenConstr' object has no attribute '",
    "'voviride.MGenConstr' object has no attribute '",
    "GenConstr",
    "MGenConstr.fromlist expects a list of GenConstrs, '",
    "self, constrarr",
    "cls, genconstrlist",
    {kGetAttrDoc, kSetAttrDoc, kTolistDoc, kFromlistDoc, kItemDoc,
     "The shape of the matrix general constraint, as a tuple of ints ",
     "The number of GenConstr objects encapsulated by this matrix general\n        constraint",
     "The number of dimensions of this matrix general constraint"},
};
// The table is a template argument, so it must stay a constant expression; the member list is
// worked out from it at compile time. Changing a text above therefore needs no change here, while
// a new method belongs in the shared family code.
constexpr auto kMembers = family::uncounted_members<kFamily, false>();

// No class docstring; declared without bases.
const rt::ClassDef kClass{"MGenConstr", nullptr, kMembers, nullptr};

}  // namespace

// Hands out a reference to the definition in static storage, which keeps the object itself private
// to this source file and valid for the whole run.
const rt::ClassDef &mgenconstr_class() {
  return kClass;
}

}  // namespace vov::tk
