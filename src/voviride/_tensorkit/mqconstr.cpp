// Class MQConstr of module _tensorkit: the matrix quadratic-constraint handle (its table; the body
// is the one the constraint handle classes share).
#include "constr_family.h"

namespace vov::tk {
namespace {

// This text and the three after it reach the class through the braced list in kFamily, which is
// filled by position, so their order there decides which method shows which text.
constexpr const char *kGetAttrDoc =
    "ROUTINE:\n  getAttr(attrname)\n\n"
    "PURPOSE:\n  Request the values of a quadratic constraint attribute.\n\n"
    "ARGUMENTS:\n  attrname (string): The name of the requested attribute.\n\n"
    "RETURN VALUE:\n  NumPy ndarray of values.\n\n"
    "EXAMPLE:\n  mqc = model.addConstr(x * y == 0)\n  model.update()\n"
    "  print(mqc.getAttr(\"QCRHS\"))\n\n"
    "NOTES:\n  For a list of all attributes, see help(VLN.attr).";
constexpr const char *kSetAttrDoc =
    "ROUTINE:\n  setAttr(attrname, value)\n\n"
    "PURPOSE:\n  Change the values of a quadratic constraint attribute.\n\n"
    "ARGUMENTS:\n  attrname (string): The name of the attribute.\n"
    "  value (ndarray): The new values, with a dtype suiting the attribute type; a scalar is\n"
    "    broadcast to the appropriate shape.\n\n"
    "RETURN VALUE:\n  None.\n\n"
    "EXAMPLE:\n  mqc = model.addConstr(x * y == 0)\n  model.update()\n"
    "  mqc.setAttr(\"QCRHS\", np.arange(x.size))\n\n"
    "NOTES:\n  Attribute changes are lazy: they take effect at the next Model.update() or\n"
    "  Model.optimize(). For a list of all attributes, see help(VLN.attr).";
constexpr const char *kTolistDoc =
    "ROUTINE:\n  tolist()\n\n"
    "PURPOSE:\n  Convert this matrix quadratic constraint into a list of QConstr objects.\n\n"
    "ARGUMENTS:\n  None.\n\n"
    "RETURN VALUE:\n  A list of QConstr objects.\n\n"
    "EXAMPLE:\n  mqc = model.addConstr(x * y == 0)\n  qconstrlist = mqc.tolist()";
constexpr const char *kFromlistDoc =
    "ROUTINE:\n  fromlist(qconstrlist)\n\n"
    "PURPOSE:\n  Convert a list of QConstr objects into an MQConstr object. The shape is\n"
    "  inferred from the contents of the list: a list of QConstr objects produces a 1-D\n"
    "  MQConstr, a list of lists of QConstr objects a 2-D MQConstr, and so on.\n\n"
    "ARGUMENTS:\n  qconstrlist: The QConstr objects that populate the returned MQConstr.\n\n"
    "RETURN VALUE:\n  The MQConstr corresponding to the input constraints.\n\n"
    "EXAMPLE:\n  qconstrs = model.getQConstrs()\n"
    "  mqc = MQConstr.fromlist(qconstrs)  # 1-D MQConstr";

// The values are matched to the fields of family::ConstrFamily by position. Many neighbours are
// strings, so two swapped entries would still compile and merely give wrong messages or
// signatures. The messages that end in an open quote are beginnings of a text, not whole
// sentences. A nullptr holds the place of an entry this class leaves out, so dropping one would
// shift those after it.
constexpr family::ConstrFamily kFamily{
    "MQConstr",
    kQConstrarr,
    kQConstr,
    kQConstrno,
    4,
    "NumQConstrs",
    "_numqconstrs",
    "'voviride.MQConstr' object has no attribute '",
    "'voviride.MQConstr' object has no attribute '",
    nullptr,
    "MQConstr.fromlist expects a list of QConstrs, '",
    "self, qconstrarr",
    "cls, qconstrlist",
    {kGetAttrDoc, kSetAttrDoc, kTolistDoc, kFromlistDoc, nullptr,
     "The shape of this matrix quadratic constraint, as a tuple of ints",
     "The number of QConstr objects encapsulated by this matrix quadratic\n        constraint",
     "The number of dimensions of this matrix quadratic constraint"},
};
// The family is passed as a template argument, so kFamily must remain a constexpr object with
// static storage. The member table is then built from it at compile time, and a change to the
// shared body reaches this class without an edit here.
constexpr auto kMembers = family::counted_members<kFamily>();

constexpr const char *kDoc =
    "Matrix quadratic constraint handle, acting as an array of QConstr objects.\n"
    "    Usually you don't create such objects directly, but receive them as a\n"
    "    result of Model.addConstr(MQuadExpr ...).\n    ";

// Ties the Python name and base class to the table and docstring above, which are namespace
// constants and so outlive the class made from them.
const rt::ClassDef kClass{"MQConstr", "object", kMembers, kDoc};

}  // namespace

// define() in module.cpp passes this to rt::add_class at load. The reference stays valid because
// kClass has static storage.
const rt::ClassDef &mqconstr_class() {
  return kClass;
}

}  // namespace vov::tk
