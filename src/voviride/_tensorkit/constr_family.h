// The one body of the four matrix constraint handle classes (MConstr, MQConstr, MGenConstr,
// MNLConstr) and the table of what differs between them.
#pragma once

#include <array>
#include <cstddef>

#include "tensorkit.h"

namespace vov::tk::family {

// The docstrings of one class (item: nullptr for none).
struct FamilyDocs {
  const char *get_attr, *set_attr, *tolist, *fromlist, *item;
  const char *shape, *size, *ndim;
};

// What one matrix constraint handle class differs in; everything else is the shared body.
struct ConstrFamily {
  const char *name;                // class name, _typename and the display head
  const rt::Name &array;           // the element array field (_constrarr or _qconstrarr)
  const rt::Name &element;         // the _core element class, a module global
  const rt::Name &index_attr;      // the elements' index attribute
  int typeenum;                    // object kind of the elements; 0: the handle's _attrtype
  const char *count_attr;          // model count the display compares with, or nullptr
  const char *count_method;        // the method that reads it (_numrows, _numqconstrs)
  const char *get_kind_prefix;     // getAttr's message for an attribute of another kind
  const char *set_kind_prefix;     // setAttr's message for an attribute of another kind
  const char *checked_element;     // element word of the index checks, or nullptr for none
  const char *fromlist_text;       // opening text of fromlist's refusal
  const char *init_signature;      // "self, constrarr" or "self, qconstrarr"
  const char *fromlist_signature;  // "cls, <the class's argument name>"
  FamilyDocs docs;
};

void init(const ConstrFamily &f, py::handle self, py::handle arr);
py::object dir(const ConstrFamily &f, py::handle self);
py::object repr(const ConstrFamily &f, py::handle self);
py::object shape(const ConstrFamily &f, py::handle self);
py::object size(const ConstrFamily &f, py::handle self);
py::object ndim(const ConstrFamily &f, py::handle self);
py::object typeenum(const ConstrFamily &f, py::handle self);
py::object idxarr(const ConstrFamily &f, py::handle self);
py::object count(const ConstrFamily &f, py::handle self);
py::object getitem(const ConstrFamily &f, py::handle self, py::handle key);
py::object item(const ConstrFamily &f, py::handle self);
py::object tolist(const ConstrFamily &f, py::handle self);
py::object fromlist(const ConstrFamily &f, py::handle cls, py::handle list);
py::object get_attr(const ConstrFamily &f, py::handle self, py::handle attrname);
void prefetch_attr(const ConstrFamily &f, py::handle self, py::handle attrname);
py::object getattr(const ConstrFamily &f, py::handle self, py::handle name);
void set_attr(const ConstrFamily &f, py::handle self, py::handle attrname, py::handle value);
void setattr(const ConstrFamily &f, py::handle self, py::handle name, py::handle value);

// Member bodies of one class, bound to its table entry F at compile time.
template <const ConstrFamily &F>
struct Members {
  static void init(py::handle self, py::handle arr) { family::init(F, self, arr); }
  static py::object dir(py::handle self) { return family::dir(F, self); }
  static py::object repr(py::handle self) { return family::repr(F, self); }
  static py::object shape(py::handle self) { return family::shape(F, self); }
  static py::object size(py::handle self) { return family::size(F, self); }
  static py::object ndim(py::handle self) { return family::ndim(F, self); }
  static py::object typename_(py::handle) { return py::str(F.name); }
  static py::object typeenum(py::handle self) { return family::typeenum(F, self); }
  static py::object idxarr(py::handle self) { return family::idxarr(F, self); }
  static py::object count(py::handle self) { return family::count(F, self); }
  static py::object getitem(py::handle self, py::handle key) {
    return family::getitem(F, self, key);
  }
  static py::object item(py::handle self) { return family::item(F, self); }
  static py::object tolist(py::handle self) { return family::tolist(F, self); }
  static py::object fromlist(py::handle cls, py::handle list) {
    return family::fromlist(F, cls, list);
  }
  static py::object get_attr(py::handle self, py::handle attrname) {
    return family::get_attr(F, self, attrname);
  }
  static void prefetch_attr(py::handle self, py::handle attrname) {
    family::prefetch_attr(F, self, attrname);
  }
  static py::object getattr(py::handle self, py::handle name) {
    return family::getattr(F, self, name);
  }
  static void set_attr(py::handle self, py::handle attrname, py::handle value) {
    family::set_attr(F, self, attrname, value);
  }
  static void setattr(py::handle self, py::handle name, py::handle value) {
    family::setattr(F, self, name, value);
  }
};

// The member table of MConstr and MQConstr, the classes with a count method and prefetchAttr.
template <const ConstrFamily &F>
constexpr std::array<rt::Member, 19> counted_members() {
  using M = Members<F>;
  return {
      method<M::init>("__init__", F.init_signature),
      method<M::dir>("__dir__", "self"),
      method<M::repr>("__repr__", "self"),
      method<M::getitem>("__getitem__", "self, obj"),
      method<M::getattr>("__getattr__", "self, name"),
      method<M::setattr>("__setattr__", "self, name, value"),
      method<M::item>("item", "self", F.docs.item),
      method<M::idxarr>("_idxarr", "self"),
      method<M::count>(F.count_method, "self"),
      method<M::tolist>("tolist", "self", F.docs.tolist),
      class_method<M::fromlist>("fromlist", F.fromlist_signature, F.docs.fromlist),
      method<M::get_attr>("getAttr", "self, attrname", F.docs.get_attr),
      method<M::set_attr>("setAttr", "self, attrname, value", F.docs.set_attr),
      method<M::prefetch_attr>("prefetchAttr", "self, attrname"),
      property<M::shape>("shape", F.docs.shape),
      property<M::size>("size", F.docs.size),
      property<M::ndim>("ndim", F.docs.ndim),
      property<M::typename_>("_typename"),
      property<M::typeenum>("_typeenum"),
  };
}

// The member table of MGenConstr and MNLConstr; `Attrtype` puts the class attribute _attrtype = 6
// first (MNLConstr).
template <const ConstrFamily &F, bool Attrtype>
constexpr std::array<rt::Member, Attrtype ? 18 : 17> uncounted_members() {
  using M = Members<F>;
  const rt::Member common[] = {
      method<M::init>("__init__", F.init_signature),
      method<M::dir>("__dir__", "self"),
      method<M::repr>("__repr__", "self"),
      property<M::shape>("shape", F.docs.shape),
      property<M::size>("size", F.docs.size),
      property<M::ndim>("ndim", F.docs.ndim),
      method<M::item>("item", "self", F.docs.item),
      method<M::tolist>("tolist", "self", F.docs.tolist),
      class_method<M::fromlist>("fromlist", F.fromlist_signature, F.docs.fromlist),
      property<M::typename_>("_typename"),
      property<M::typeenum>("_typeenum"),
      method<M::getitem>("__getitem__", "self, obj"),
      method<M::idxarr>("_idxarr", "self"),
      method<M::get_attr>("getAttr", "self, attrname", F.docs.get_attr),
      method<M::set_attr>("setAttr", "self, attrname, value", F.docs.set_attr),
      method<M::getattr>("__getattr__", "self, name"),
      method<M::setattr>("__setattr__", "self, name, value"),
  };
  std::array<rt::Member, Attrtype ? 18 : 17> out{};
  std::size_t i = 0;
  if constexpr (Attrtype) out[i++] = rt::value("_attrtype", "6");
  for (const rt::Member &m : common) out[i++] = m;
  return out;
}

}  // namespace vov::tk::family
