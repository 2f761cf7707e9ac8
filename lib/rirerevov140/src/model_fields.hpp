// The fields of each stored element kind, described once for the batch store's request file: its
// writer and its reader walk the same description, so the two cannot disagree on a key or a type.
#pragma once

#include <concepts>
#include <type_traits>

#include "model.hpp"

namespace vln {

// fields(v, x) calls v(key, member) for every field of x in the order the writer puts them, and
// v.optional(key, member) for a list written only when it is not empty. x is const for a writer.
// A row's terms are not a field of Row (they live in the model's matrix) and travel beside it.
template <class T, class U>
concept Element = std::same_as<std::remove_const_t<T>, U>;

template <class V, Element<Column> C>
void fields(V &&v, C &c) {
  v("name", c.name);
  v("lb", c.lb);
  v("ub", c.ub);
  v("obj", c.obj);
  v("vtype", c.vtype);
  v.optional("pwl_x", "pwl_y", c.pwl);
}

template <class V, Element<Row> R>
void fields(V &&v, R &r) {
  v("name", r.name);
  v("sense", r.sense);
  v("rhs", r.rhs);
  v("lower", r.lower);
}

template <class V, Element<QConstr> Q>
void fields(V &&v, Q &q) {
  v("name", q.name);
  v("sense", q.sense);
  v("rhs", q.rhs);
  v("lin", q.lin);
  v("qrow", q.qrow);
  v("qcol", q.qcol);
  v("qval", q.qval);
}

template <class V, Element<Sos> S>
void fields(V &&v, S &s) {
  v("type", s.type);
  v("ind", s.ind);
  v("weight", s.weight);
}

template <class V, Element<GenConstr> G>
void fields(V &&v, G &g) {
  v("type", g.type);
  v("name", g.name);
  v("resvar", g.resvar);
  v("vars", g.vars);
  v("constant", g.constant);
  v("a", g.a);
  v("which", g.which);
  v("binvar", g.binvar);
  v("binval", g.binval);
  v("terms", g.terms);
  v("sense", g.sense);
  v("rhs", g.rhs);
  v("xvar", g.xvar);
  v("yvar", g.yvar);
  v("xpts", g.xpts);
  v("ypts", g.ypts);
  v("p", g.p);
  v("options", g.options);
  v("tree", g.tree);
}

template <class V, Element<NLConstr> N>
void fields(V &&v, N &n) {
  v("name", n.name);
  v("sense", n.sense);
  v("rhs", n.rhs);
}

template <class V, Element<ObjN> O>
void fields(V &&v, O &o) {
  v("name", o.name);
  v("priority", o.priority);
  v("weight", o.weight);
  v("abstol", o.abstol);
  v("reltol", o.reltol);
  v("constant", o.constant);
  v("coef", o.coef);
}

}  // namespace vln
