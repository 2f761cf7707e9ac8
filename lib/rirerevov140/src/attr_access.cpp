// Attribute reads and writes: scalar, element and list forms, information and names.
#include <atomic>
#include <cstring>
#include <type_traits>
#include <vector>

#include "attr_table.hpp"
#include "boundary.hpp"

namespace vln {
namespace {

// Indexed by DataType in resolve's mismatch message, so the order of these names has to follow the
// numeric values of that enum.
const char *const kTypeNames[] = {"char", "int", "double", "string"};

// Whether name spells the attribute's name with ASCII letter case aside, as find_attr matches.
bool names_attr(const char *name, const AttrDef &d) {
  // Folds only A to Z by arithmetic ('B' - 'A' + 'a' gives 'b'), so the result does not depend on
  // the C locale and other bytes compare as they are.
  auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  const char *a = d.name;
  for (; *a != '\0' && *name != '\0'; ++a, ++name) {
    if (fold(*a) != fold(*name)) return false;
  }
  // The loop stops at the end of the shorter string, so a prefix is told apart here: "Ob" against
  // "Obj" compares '\0' with 'j' and gives false.
  return *a == *name;
}

// Turns a name into a table index and throws on a null or unknown name, so callers may index the
// table with the result without testing it.
int lookup(const char *name) {
  if (name == nullptr) fail(VLN_ERROR_NULL_ARGUMENT, "Null attribute name");
  // Loops read one attribute of element after element: the last name found is tried first,
  // before the lower-cased copy and hash of the full look-up.
  static std::atomic<int> last{-1};
  // Relaxed order is enough because the id stands alone and points into a constant table. When
  // another thread has just stored a different id, names_attr says no and the full look-up runs.
  int id = last.load(std::memory_order_relaxed);
  if (id >= 0 && names_attr(name, attr_def(id))) return id;
  id = find_attr(name);
  if (id < 0) fail(VLN_ERROR_UNKNOWN_ATTRIBUTE, "Unknown attribute '%s'", name);
  // Stored only after a successful look-up, so the cache holds either -1 or a valid index.
  last.store(id, std::memory_order_relaxed);
  return id;
}

// Resolves the name and checks that the call's data type and form fit the attribute.
const AttrDef &resolve(const char *name, DataType dtype, bool element, int &id) {
  // The id goes back through the reference because the read and write helpers take the index
  // rather than the definition; queued writes capture it too.
  id = lookup(name);
  const AttrDef &d = attr_def(id);
  // The types must be equal, with no conversion between them: NumVars is an int attribute, so
  // asking for it through the double call is refused.
  if (d.dtype != dtype)
    fail(VLN_ERROR_INVALID_ARGUMENT, "Attribute '%s' is a %s attribute, not a %s one", d.name,
         kTypeNames[d.dtype], kTypeNames[dtype]);
  if (element && d.kind == kModelKind)
    fail(VLN_ERROR_INVALID_ARGUMENT, "Attribute '%s' is a model attribute; it has no elements",
         d.name);
  // List calls pass element = true, so a model attribute is refused there by the check above, and
  // this one catches element attributes asked for without an index.
  if (!element && d.kind != kModelKind)
    fail(VLN_ERROR_INVALID_ARGUMENT,
         "Attribute '%s' is a %s attribute; an element index is required", d.name,
         kind_name(d.kind));
  return d;
}

// Being noreturn lets read_num end its catch block with this call and still have a value on each
// path that returns.
[[noreturn]] void no_solution(const AttrDef &d, const char *why = nullptr) {
  fail(VLN_ERROR_DATA_NOT_AVAILABLE, "Unable to retrieve attribute '%s': %s", d.name,
       why != nullptr ? why : "no solution information is available");
}

// Refuses a solution attribute when nothing has been solved, and also when its table row has no
// getter, as with Work. Without the second test read_num would fall through to the extras and
// return a default as if it were a result.
void check_readable(const Model &m, const AttrDef &d) {
  if (d.solution && (!m.solution || (d.get_num == nullptr && d.get_str == nullptr))) no_solution(d);
}

// Reads reach committed elements only. With 3 committed and 2 pending variables, index 2 passes, 3
// and 4 get the "not yet committed" message and 5 is out of range.
void check_read_index(const Model &m, const AttrDef &d, int idx) {
  int n = kind_size(m, d.kind);
  if (idx < 0 || idx >= n)
    fail(VLN_ERROR_INDEX_OUT_OF_RANGE, "Index %d out of range for attribute '%s' (%d %ss)", idx,
         d.name, kind_committed(m, d.kind), kind_name(d.kind));
  if (idx >= kind_committed(m, d.kind))
    fail(VLN_ERROR_INDEX_OUT_OF_RANGE,
         "Index %d for attribute '%s' names a %s that is not yet committed (call update first)",
         idx, d.name, kind_name(d.kind));
}

void check_write(const AttrDef &d) {
  if (!d.settable) fail(VLN_ERROR_INVALID_ARGUMENT, "Attribute '%s' cannot be set", d.name);
}

// Unlike reads, writes may name pending elements: with 3 committed and 2 pending, index 4 is
// accepted here though check_read_index refuses it.
void check_write_index(const Model &m, const AttrDef &d, int idx) {
  int n = kind_size(m, d.kind);
  if (idx < 0 || idx >= n)
    fail(VLN_ERROR_INDEX_OUT_OF_RANGE, "Index %d out of range for attribute '%s' (%d %ss%s)", idx,
         d.name, n, kind_name(d.kind),
         n > kind_committed(m, d.kind) ? ", pending ones included" : "");
}

// Numbers of each type travel as double. A row with a getter is read through it; a row without one
// keeps its values in the extras of its kind's store.
double read_num(Model &m, int id, int idx) {
  const AttrDef &d = attr_def(id);
  check_readable(m, d);
  if (d.get_num != nullptr) {
    // The getters throw SolutionValueMissing without knowing which attribute was asked for. The
    // name is added here, and the reason is passed on when the getter gave one.
    try {
      return d.get_num(m, idx);
    } catch (const SolutionValueMissing &e) {
      no_solution(d, e.why);
    }
  }
  // The lambda is generic because each kind has its own store type. The attribute's default goes
  // along for elements that have no stored value.
  return with_store(m, d.kind, [&](auto &s) { return s.extra(id, idx, d.extra_default); });
}

// The getters return pointers into strings held by the model, so the result stays good only until
// that string is changed or destroyed.
const char *read_str(Model &m, int id, int idx) {
  const AttrDef &d = attr_def(id);
  check_readable(m, d);
  return d.get_str(m, idx);
}

// The environment's parameters are read under its mutex, which is released again on return, before
// a write is queued.
int current_objnumber(Model &m) {
  std::lock_guard lock(m.env->mutex);
  return m.env->int_param(ParamId::kObjNumber);
}

// Writes are queued and applied by the next commit, in the order they were made.
void queue_num(Model &m, int id, int idx, double value) {
  const AttrDef &d = attr_def(id);
  // The check runs when the write is queued, so a bad value fails the call that passed it and not
  // a later commit. What the check returns is what gets stored.
  double v = d.check_num != nullptr ? d.check_num(m, value) : value;
  // ObjNumber is captured now, not at commit. Setting ObjNWeight with ObjNumber 1, then again with
  // ObjNumber 2, and then committing writes to two different objectives.
  int objnum = current_objnumber(m);
  ensure_room(m.pending_writes);
  m.pending_writes.push_back([id, idx, v, objnum](Model &mm) {
    const AttrDef &dd = attr_def(id);
    mm.apply_objnumber = objnum;
    // A settable attribute without a setter is kept in the extras. VBasis is such a case: it has
    // its own getter, which falls back to the value stored here.
    if (dd.set_num != nullptr) {
      dd.set_num(mm, idx, v);
    } else {
      with_store(mm, dd.kind, [&](auto &s) { s.set_extra(id, idx, dd.extra_default, v); });
    }
    // Back to -1 so that objn_write_number uses the parameter again once this write is done.
    mm.apply_objnumber = -1;
  });
}

void queue_str(Model &m, int id, int idx, const char *value) {
  if (value == nullptr)
    fail(VLN_ERROR_NULL_ARGUMENT, "Null value for attribute '%s'", attr_def(id).name);
  // Converted to an owned string at once, so the caller's buffer may be reused before the commit,
  // and a name that name_of refuses fails this call.
  std::string v = name_of(value);
  int objnum = current_objnumber(m);
  ensure_room(m.pending_writes);
  m.pending_writes.push_back([id, idx, v = std::move(v), objnum](Model &mm) {
    mm.apply_objnumber = objnum;
    attr_def(id).set_str(mm, idx, v);
    mm.apply_objnumber = -1;
  });
}

// The data type of the values a C call passes: a string is a char *.
template <class T>
constexpr DataType kDataType = std::is_same_v<T, char>     ? kCharType
                               : std::is_same_v<T, int>    ? kIntType
                               : std::is_same_v<T, double> ? kDblType
                                                           : kStrType;

// T is the C type of the caller's output. resolve has already matched it to the attribute's type,
// so the cast only undoes the widening to double.
template <class T>
T read_as(Model &m, int id, int idx) {
  if constexpr (kDataType<T> == kStrType) {
    // The cast only fits the C signature's char **; the text still belongs to the model and
    // callers must not write to it.
    return const_cast<char *>(read_str(m, id, idx));
  } else {
    return static_cast<T>(read_num(m, id, idx));
  }
}

// Queues a write of one value: a string, or a number of any numeric type.
template <class T>
void queue_value(Model &m, int id, int idx, T value) {
  if constexpr (kDataType<T> == kStrType) {
    queue_str(m, id, idx, value);
  } else {
    queue_num(m, id, idx, static_cast<double>(value));
  }
}

// The form of a call: a model attribute's one value, or the value of the element `idx`.
struct Target {
  bool element;
  int idx;
};
// The index -1 is handed on to the getter or setter of a model attribute, and those rows do not
// use it.
constexpr Target kModelValue = {false, -1};

// One value; an element read takes model_read's road, as loops make them one after another.
template <class T>
int get_one(VLNmodel *model, const char *name, Target at, T *valueP) {
  // Cleared before anything can fail, so after an error the caller finds 0 or a null string
  // pointer and not an old value.
  if (valueP != nullptr) *valueP = T();
  auto body = [&](Model &m) {
    int id;
    const AttrDef &d = resolve(name, kDataType<T>, at.element, id);
    if (valueP == nullptr)
      fail(VLN_ERROR_NULL_ARGUMENT, "Null value pointer for attribute '%s'", name);
    if (at.element) check_read_index(m, d, at.idx);
    *valueP = read_as<T>(m, id, at.idx);
  };
  return at.element ? model_read(model, body) : model_call(model, body);
}

// Only queues the value after name, type, settability and index have passed; a read before the
// next commit still gives the old one.
template <class T>
int set_one(VLNmodel *model, const char *name, Target at, T value) {
  return model_call(model, [&](Model &m) {
    int id;
    const AttrDef &d = resolve(name, kDataType<T>, at.element, id);
    check_write(d);
    if (at.element) check_write_index(m, d, at.idx);
    queue_value(m, id, at.idx, value);
  });
}

template <class T>
int get_list(VLNmodel *model, const char *name, int len, const int *ind, T *values) {
  return model_call(model, [&](Model &m) {
    int id;
    const AttrDef &d = resolve(name, kDataType<T>, true, id);
    check_array(ind, len, "indices");
    check_array(values, len, "values");
    check_readable(m, d);
    // All indices are checked before the first value is stored: with 5 variables and indices 0, 7,
    // 1 the call fails at 7 and the output array is untouched. Repeated indices are fine, each
    // position getting its own copy.
    for (int k = 0; k < len; ++k) check_read_index(m, d, ind[k]);
    for (int k = 0; k < len; ++k) values[k] = read_as<T>(m, id, ind[k]);
  });
}

// Sets one value per index; every index and value is checked before the first write is queued,
// and a failure takes back the writes queued so far.
template <class T>
int set_list(VLNmodel *model, const char *name, int len, const int *ind, const T *values) {
  return model_call(model, [&](Model &m) {
    int id;
    const AttrDef &d = resolve(name, kDataType<T>, true, id);
    check_write(d);
    check_array(ind, len, "indices");
    check_array(values, len, "values");
    // Numbers as the attribute's own check gives them back, strings as they are.
    using Checked = std::conditional_t<kDataType<T> == kStrType, const char *, double>;
    std::vector<Checked> checked(static_cast<size_t>(len));
    for (int k = 0; k < len; ++k) {
      check_write_index(m, d, ind[k]);
      if constexpr (kDataType<T> == kStrType) {
        if (values[k] == nullptr)
          fail(VLN_ERROR_NULL_ARGUMENT, "Null value %d for attribute '%s'", k, d.name);
        // The result is dropped; the call is made so that a name it refuses stops the list before
        // anything is queued.
        name_of(values[k]);
        checked[static_cast<size_t>(k)] = values[k];
      } else {
        double v = static_cast<double>(values[k]);
        // queue_num runs the same check again on this result, so a check has to accept its own
        // output and return it unchanged.
        checked[static_cast<size_t>(k)] = d.check_num != nullptr ? d.check_num(m, v) : v;
      }
    }
    // Marks where this call's writes begin. If 4 writes were waiting and the third new one throws,
    // the queue is cut from 6 back to 4 and earlier calls keep theirs.
    size_t before = m.pending_writes.size();
    try {
      m.pending_writes.reserve(before + static_cast<size_t>(len));
      // Queued in list order, so when an index occurs twice the later value is the one that
      // remains after the commit.
      for (int k = 0; k < len; ++k) queue_value(m, id, ind[k], checked[static_cast<size_t>(k)]);
    } catch (...) {
      m.pending_writes.resize(before);
      throw;
    }
  });
}

}  // namespace
}  // namespace vln

using namespace vln;

extern "C" {

VLN_API int VLNgetattrinfo(VLNmodel *model, const char *attrname, int *datatypeP, int *attrtypeP,
                           int *settableP) {
  for (int *p : {datatypeP, attrtypeP, settableP})
    if (p != nullptr) *p = 0;
  // Allowed during a solve because the body reads only the constant table and does not touch the
  // model. Each output pointer is optional.
  return model_call<SolveGuard::kEvenWhileSolving>(model, [&](Model &) {
    const AttrDef &d = attr_def(lookup(attrname));
    if (datatypeP != nullptr) *datatypeP = d.dtype;
    if (attrtypeP != nullptr) *attrtypeP = d.kind;
    if (settableP != nullptr) *settableP = d.settable ? 1 : 0;
  });
}

// Returns the count itself and not an error code, so -1 stands for an unknown model or a failure.
// The catch keeps exceptions from crossing the C boundary.
VLN_API int VLNgetnumattributes(VLNmodel *model) {
  try {
    return find_model(model) ? num_attrs() : -1;
  } catch (...) {
    return -1;
  }
}

// Index i is the row's position in the table. The name is a string literal there, so the caller
// must not free it and it outlives the model.
VLN_API int VLNgetattrname(VLNmodel *model, int i, char **attrnameP) {
  if (attrnameP != nullptr) *attrnameP = nullptr;
  return model_call<SolveGuard::kEvenWhileSolving>(model, [&](Model &) {
    if (attrnameP == nullptr) fail(VLN_ERROR_NULL_ARGUMENT, "Null name pointer");
    if (i < 0 || i >= num_attrs())
      fail(VLN_ERROR_INDEX_OUT_OF_RANGE, "Attribute index %d out of range [0, %d)", i, num_attrs());
    *attrnameP = const_cast<char *>(attr_def(i).name);
  });
}

// Fetches nothing; it only tests that a solution and a getter exist. A later read can still fail
// on the getter's own condition, as RC does after a solve that left no duals.
VLN_API int VLNprefetchattr(VLNmodel *model, const char *attrname) {
  return model_call(model, [&](Model &m) { check_readable(m, attr_def(lookup(attrname))); });
}

// The typed entry points differ only in the value's C type, from which the templates derive the
// DataType that resolve compares.
VLN_API int VLNgetintattr(VLNmodel *model, const char *attrname, int *valueP) {
  return get_one(model, attrname, kModelValue, valueP);
}
VLN_API int VLNsetintattr(VLNmodel *model, const char *attrname, int newvalue) {
  return set_one(model, attrname, kModelValue, newvalue);
}
VLN_API int VLNgetdblattr(VLNmodel *model, const char *attrname, double *valueP) {
  return get_one(model, attrname, kModelValue, valueP);
}
VLN_API int VLNsetdblattr(VLNmodel *model, const char *attrname, double newvalue) {
  return set_one(model, attrname, kModelValue, newvalue);
}

VLN_API int VLNgetstrattr(VLNmodel *model, const char *attrname, char **valueP) {
  return get_one(model, attrname, kModelValue, valueP);
}
// T becomes const char * here and char * in the getter; kDataType maps both to strings, as it does
// with whatever is not char, int or double.
VLN_API int VLNsetstrattr(VLNmodel *model, const char *attrname, const char *newvalue) {
  return set_one(model, attrname, kModelValue, newvalue);
}

VLN_API int VLNgetcharattrelement(VLNmodel *model, const char *attrname, int element,
                                  char *valueP) {
  return get_one(model, attrname, {true, element}, valueP);
}
VLN_API int VLNsetcharattrelement(VLNmodel *model, const char *attrname, int element,
                                  char newvalue) {
  return set_one(model, attrname, {true, element}, newvalue);
}
VLN_API int VLNgetintattrelement(VLNmodel *model, const char *attrname, int element, int *valueP) {
  return get_one(model, attrname, {true, element}, valueP);
}
VLN_API int VLNsetintattrelement(VLNmodel *model, const char *attrname, int element, int newvalue) {
  return set_one(model, attrname, {true, element}, newvalue);
}
VLN_API int VLNgetdblattrelement(VLNmodel *model, const char *attrname, int element,
                                 double *valueP) {
  return get_one(model, attrname, {true, element}, valueP);
}
VLN_API int VLNsetdblattrelement(VLNmodel *model, const char *attrname, int element,
                                 double newvalue) {
  return set_one(model, attrname, {true, element}, newvalue);
}

VLN_API int VLNgetstrattrelement(VLNmodel *model, const char *attrname, int element,
                                 char **valueP) {
  return get_one(model, attrname, {true, element}, valueP);
}
VLN_API int VLNsetstrattrelement(VLNmodel *model, const char *attrname, int element,
                                 const char *newvalue) {
  return set_one(model, attrname, {true, element}, newvalue);
}

VLN_API int VLNgetcharattrlist(VLNmodel *model, const char *attrname, int len, const int *ind,
                               char *values) {
  return get_list(model, attrname, len, ind, values);
}
VLN_API int VLNsetcharattrlist(VLNmodel *model, const char *attrname, int len, const int *ind,
                               const char *newvalues) {
  return set_list(model, attrname, len, ind, newvalues);
}
VLN_API int VLNgetintattrlist(VLNmodel *model, const char *attrname, int len, const int *ind,
                              int *values) {
  return get_list(model, attrname, len, ind, values);
}
VLN_API int VLNsetintattrlist(VLNmodel *model, const char *attrname, int len, const int *ind,
                              const int *newvalues) {
  return set_list(model, attrname, len, ind, newvalues);
}
VLN_API int VLNgetdblattrlist(VLNmodel *model, const char *attrname, int len, const int *ind,
                              double *values) {
  return get_list(model, attrname, len, ind, values);
}
VLN_API int VLNsetdblattrlist(VLNmodel *model, const char *attrname, int len, const int *ind,
                              const double *newvalues) {
  return set_list(model, attrname, len, ind, newvalues);
}

// Fills the array with pointers to the model's own strings; no text is copied.
VLN_API int VLNgetstrattrlist(VLNmodel *model, const char *attrname, int len, const int *ind,
                              char **values) {
  return get_list(model, attrname, len, ind, values);
}
VLN_API int VLNsetstrattrlist(VLNmodel *model, const char *attrname, int len, const int *ind,
                              const char *const *newvalues) {
  return set_list(model, attrname, len, ind, newvalues);
}

}  // extern "C"
