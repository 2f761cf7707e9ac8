// The overviews VLN.attr and VLN.param: every attribute and parameter the solver library knows,
// read from the library's own tables when the module loads, as constants (VLN.attr.ObjVal is
// "ObjVal") and as the class's help text.
#include "overviews.h"

#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "voviride/vln.h"

namespace vovvln {
namespace {

// Fails with the library's code when a call that a fresh environment cannot refuse did.
void check(int code, const char *what) {
  // Zero means success. A code of 5 for "a new model" reads "the solver library refused a new
  // model (code 5)".
  if (code != 0) {
    throw py::value_error(std::string("the solver library refused ") + what + " (code " +
                          std::to_string(code) + ")");
  }
}

struct EnvDeleter {
  void operator()(VLNenv *env) const { VLNfreeenv(env); }
};
// The model was created from an environment, so it has to be freed before that environment.
struct ModelDeleter {
  void operator()(VLNmodel *model) const { VLNfreemodel(model); }
};

// Values at or beyond the library's infinity are shown as words. Others get the six significant
// digits of %g, so 0.5 stays "0.5" and 1234567 becomes "1.23457e+06"; the buffer is ample for that
// format.
std::string number_text(double v) {
  if (v >= VLN_INFINITY) return "inf";
  if (v <= -VLN_INFINITY) return "-inf";
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%g", v);
  return buffer;
}

// Fills with spaces on the right and never cuts: "int" at width 8 gains five spaces, while text
// already that long comes back unchanged.
std::string padded(std::string text, size_t width) {
  if (text.size() < width) text.append(width - text.size(), ' ');
  return text;
}

}  // namespace

// The entries of one overview: each name is also a constant of the class, equal to itself.
py::object overview_class(const char *name, const char *qualname, const std::string &doc,
                          const std::vector<std::string> &names) {
  // The names go in first and the dunder entries after them, so the class metadata has the last
  // word. A repeated name merely rewrites the same key with the same value.
  py::dict ns;
  for (const std::string &n : names) ns[py::str(n)] = py::str(n);
  ns["__doc__"] = py::str(doc);
  ns["__module__"] = py::str("voviride._vln");
  ns["__qualname__"] = py::str(qualname);
  py::object type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyType_Type));
  return type(py::str(name), py::tuple(), ns);
}

// Walks the attribute table of an empty model, then the parameter table of its environment,
// filling name lists and help texts side by side. Names are copied into strings, so the result
// doesn't depend on the library handles, which are released on return or when a later check
// throws.
Overviews read_overviews() {
  VLNenv *raw_env = nullptr;
  check(VLNloadenv(&raw_env, nullptr), "a new environment");
  std::unique_ptr<VLNenv, EnvDeleter> env(raw_env);
  VLNmodel *raw_model = nullptr;
  // A model with no variables is enough, since only descriptions of attributes are asked for and
  // no values.
  check(VLNnewmodel(env.get(), &raw_model, "", 0, nullptr, nullptr, nullptr, nullptr, nullptr),
        "a new model");
  // Declared after env and therefore destroyed before it, which is the order the library handles
  // need.
  std::unique_ptr<VLNmodel, ModelDeleter> model(raw_model);

  Overviews out;
  // The position is the library's kind code, so the order of these headings must not change;
  // by_kind uses the same index.
  static const char *const kKinds[] = {"Model",
                                       "Variable (Var, MVar)",
                                       "Linear constraint (Constr, MConstr)",
                                       "SOS constraint (SOS)",
                                       "Quadratic constraint (QConstr, MQConstr)",
                                       "General constraint (GenConstr, MGenConstr)",
                                       "Nonlinear constraint (NLConstr, MNLConstr)"};
  // Indexed by the library's data type code, 0 to 3.
  static const char *const kTypes[] = {"char", "int", "double", "string"};
  // Grouping lines first lets the text be printed by kind while keeping the library's order within
  // each; attr_names keeps the overall order.
  std::vector<std::string> by_kind[7];
  int count = VLNgetnumattributes(model.get());
  for (int i = 0; i < count; ++i) {
    char *name = nullptr;
    int dtype = 0, kind = 0, settable = 0;
    check(VLNgetattrname(model.get(), i, &name), "an attribute name");
    check(VLNgetattrinfo(model.get(), name, &dtype, &kind, &settable), "an attribute");
    // Guards both array lookups below. Skipping before the name is stored keeps such an attribute
    // out of the constants as well as the help text.
    if (kind < 0 || kind > 6 || dtype < 0 || dtype > 3) continue;
    out.attr_names.emplace_back(name);
    by_kind[kind].push_back("    " + padded(name, 20) + padded(kTypes[dtype], 8) +
                            (settable != 0 ? "settable" : "read only"));
  }
  out.attr_doc =
      "Attributes of the solver library, by the object that carries them.\n\n"
      "  Read an attribute as an attribute of its object (model.ObjVal, var.X, constr.Pi), or\n"
      "  with getAttr: model.getAttr(\"X\", vars) reads one value per object, and an MVar or\n"
      "  MConstr reads an array. Settable ones are written by assignment or with setAttr;\n"
      "  writes take effect at the next Model.update() or Model.optimize(). Names match\n"
      "  without regard to case, and each one is also a constant of this class\n"
      "  (VLN.attr.ObjVal == \"ObjVal\").\n\n"
      "  Solution values (X, Pi, RC, ObjVal, ...) exist after a solve that produced them;\n"
      "  reading one that the last solve did not produce raises an error that gives the reason.\n"
      "  The sensitivity ranges SAObjLow/SAObjUp, SALBLow/SALBUp, SAUBLow/SAUBUp and\n"
      "  SARHSLow/SARHSUp exist after a linear model was solved to optimality; UnbdRay (an\n"
      "  unbounded model) and FarkasDual with FarkasProof (an infeasible one) need the\n"
      "  parameter InfUnbdInfo set to 1 before the solve.\n";
  for (int k = 0; k < 7; ++k) {
    // A kind without attributes gets no heading.
    if (by_kind[k].empty()) continue;
    out.attr_doc += std::string("\n  ") + kKinds[k] + " attributes:\n";
    for (const std::string &line : by_kind[k]) out.attr_doc += line + "\n";
  }

  // The widths 20, 8 and 12 in the heading are repeated in the rows built below; change them
  // together or the columns no longer line up.
  out.param_doc =
      "Parameters of the solver library.\n\n"
      "  Set a parameter on a model with model.setParam(\"TimeLimit\", 60) or\n"
      "  model.Params.TimeLimit = 60, on an environment with env.setParam; read it as\n"
      "  model.Params.TimeLimit, and its type, range and default with model.getParamInfo.\n"
      "  Names match without regard to case, and each one is also a constant of this class\n"
      "  (VLN.param.TimeLimit == \"TimeLimit\").\n\n"
      "    " +
      padded("Name", 20) + padded("type", 8) + padded("default", 12) + "range\n";
  int nparams = VLNgetnumparams(env.get());
  for (int i = 0; i < nparams; ++i) {
    char *name = nullptr;
    check(VLNgetparamname(env.get(), i, &name), "a parameter name");
    out.param_names.emplace_back(name);
    std::string line = "    " + padded(name, 20);
    // Types 1 and 2 are int and double; every other code is queried as a string parameter, so no
    // parameter is skipped here.
    switch (VLNgetparamtype(env.get(), name)) {
      case 1: {
        int value = 0, lo = 0, hi = 0, def = 0;
        check(VLNgetintparaminfo(env.get(), name, &value, &lo, &hi, &def), "a parameter");
        // The current value is fetched but not shown. A default of 0 with limits 0 and 5 gives
        // "int", "0" and "[0, 5]" in their columns.
        line += padded("int", 8) + padded(std::to_string(def), 12) + "[" + std::to_string(lo) +
                ", " + std::to_string(hi) + "]";
        break;
      }
      case 2: {
        double value = 0, lo = 0, hi = 0, def = 0;
        check(VLNgetdblparaminfo(env.get(), name, &value, &lo, &hi, &def), "a parameter");
        // number_text turns an unlimited bound into a word, as in "[0, inf]".
        line += padded("double", 8) + padded(number_text(def), 12) + "[" + number_text(lo) + ", " +
                number_text(hi) + "]";
        break;
      }
      default: {
        // One extra byte leaves room for the terminating zero, and the vectors start zero-filled.
        std::vector<char> value(VLN_MAX_STRLEN + 1), def(VLN_MAX_STRLEN + 1);
        check(VLNgetstrparaminfo(env.get(), name, value.data(), def.data()), "a parameter");
        // Strings have no range to print; the quotes keep an empty default visible.
        line += padded("string", 8) + "\"" + def.data() + "\"";
        break;
      }
    }
    out.param_doc += line + "\n";
  }
  return out;
}

}  // namespace vovvln
