// The C base of tupledict (_c_dict): the dict's own item access, and select, sum and prod over
// wildcard patterns, answered from indexes of the keys by their items at the fixed positions.
#include <algorithm>
#include <bit>
#include <climits>
#include <cstdint>
#include <new>
#include <optional>
#include <vector>

#include "core.h"

namespace vovcore {
namespace {

// ---- The dict and its indexes -------------------------------------------------------------------
//
// A pattern with fixed and open positions ((c, '*') for the row of c) is answered from an index
// of the keys of its width by their items at its fixed positions, built on first use for that set
// of positions: a dict from those items (the item itself for one position, else a tuple of them)
// to the bucket of such keys, in the dict's order. Assigning a new key and deleting one through
// the class keep every index current; the other changes drop them (the Python methods of
// tupledict), and so does a change through dict's own API: a dict watcher counts the keys added
// and deleted (`key_gen`), and indexes made at another count are rebuilt. Without a free watcher
// there are no indexes, and every pattern is matched key by key.
//
// A bucket also keeps the values of its keys as the dict held them when they were read, borrowed,
// so that a row's sum reads no key again: the watcher counts every change of the dict before it is
// made (`values_gen`), and values read at another count are never looked at.
//
// The indexes and the counts are guarded by the dict's critical section, which is the lock of the
// dict itself: the watcher runs under it, in the thread that changes the dict. While a reader
// holds the section nothing changes the dict, unless the section is suspended: building or
// reading an index may run user code (an item's __hash__ or __eq__) that waits for a lock or
// changes the dict. So nothing keeps a pointer into the indexes across such a call: each operation
// works on references of its own and stores its result only when `version` shows that no other
// change came in between; and a read that saw the change count move starts again.

// A bucket: keys (owned) in the dict's order, and their values (borrowed from the dict) as it
// held them at its change count values_gen (kNoValues: none kept).
struct KeyBucket {
  PyObject ob_base;
  std::vector<PyObject *> keys;
  std::vector<PyObject *> values;
  uint64_t values_gen;
};

constexpr uint64_t kNoValues = UINT64_MAX;

KeyBucket *as_bucket(PyObject *obj) {
  return reinterpret_cast<KeyBucket *>(obj);
}

// Keys of one width grouped by their items at the positions of the bit mask `fixed`.
struct PatternIndex {
  Py_ssize_t width;
  uint64_t fixed;
  py::object buckets;  // dict: items at the fixed positions -> KeyBucket
};

// Patterns wider than this are matched key by key.
constexpr Py_ssize_t kMaxIndexedWidth = 64;

struct KeyIndexes {
  uint64_t key_gen = 0;  // the dict's count of key changes while the indexes hold its keys
  std::vector<PatternIndex> all;
};

// The dicts of addVars(n) map the ints 0 .. n-1, in that order, to the variables, and rows look
// them up at random: each look-up then reads the stored key object too (the int asked for is
// another object), a cache miss per term on large models. Once a dict has answered enough int
// subscripts since it last changed, and its keys are such a run of consecutive ints in insertion
// order, its values are kept in an array indexed by key - first, read for an int key without
// hashing. The array borrows the dict's own references: a dict watcher drops it before any change
// to the dict (C-level changes included), so it never outlives what it points to. Only where the
// interpreter lock orders every thread; elsewhere every subscript goes to the dict.
struct KeyedDict {
  PyDictObject dict;
  PyObject **run = nullptr;  // borrowed from the dict: the value of key run_first + i at i
  long long run_first = 0;
  Py_ssize_t run_size = 0;
  Py_ssize_t int_lookups = 0;      // int subscripts since the last change; -1: the keys are no run
  KeyIndexes *indexes = nullptr;   // owned; null until a pattern needs one
  uint64_t version = 0;            // counts the key changes the indexes followed, and drops
  uint64_t values_gen = 0;         // counts the dict's changes, once it is watched
  uint64_t key_gen = 0;            // counts the keys added and deleted, once it is watched
  const void *last_key = nullptr;  // the key of the last such change (identity only; never read)
  bool last_added = false;         // whether that change added it
  bool watched = false;
};

KeyedDict *as_keyed(PyObject *obj) {
  return reinterpret_cast<KeyedDict *>(obj);
}

// ---- Item access --------------------------------------------------------------------------------

// Written once at load: the class, and the dict watcher (-1 when none was free).
PyTypeObject *g_keyed_dict_type = nullptr;
int g_keyed_watcher = -1;

#ifndef Py_GIL_DISABLED
// The run is made after this many int subscripts since the last change (and size/8 for larger
// dicts): its O(size) cost is then at most a few dict look-ups per subscript.
constexpr Py_ssize_t kRunMinLookups = 32;

void drop_run(KeyedDict *d) {
  PyMem_Free(d->run);
  d->run = nullptr;
  d->run_size = 0;
  d->int_lookups = 0;
}

#endif

// Called before every change of a watched dict, under the dict's own lock (its critical section)
// in the thread that makes the change; it runs no Python code.
int keyed_dict_changed(PyDict_WatchEvent event, PyObject *dict, PyObject *key, PyObject *) {
  if (PyObject_TypeCheck(dict, g_keyed_dict_type)) {
    KeyedDict *d = as_keyed(dict);
#ifndef Py_GIL_DISABLED
    drop_run(d);
#endif
    ++d->values_gen;
    if (event != PyDict_EVENT_MODIFIED) {
      ++d->key_gen;
      bool one_key = event == PyDict_EVENT_ADDED || event == PyDict_EVENT_DELETED;
      d->last_key = one_key ? key : nullptr;
      d->last_added = event == PyDict_EVENT_ADDED;
    }
  }
  return 0;
}

// Watches the dict, so that the watcher counts its changes from now on; false when there is no
// watcher (and then no index and no kept value). The caller holds the dict's section.
bool count_changes(PyObject *self) {
  KeyedDict *d = as_keyed(self);
  if (d->watched) return true;
  if (g_keyed_watcher < 0) return false;
  if (PyDict_Watch(g_keyed_watcher, self) < 0) {
    PyErr_Clear();
    return false;
  }
  d->watched = true;
  return true;
}

#ifndef Py_GIL_DISABLED
// Keeps the values when the keys are consecutive exact ints in insertion order; false otherwise,
// with no error set. The dict is watched from the first attempt on, so that a change (which may
// make a run of it) starts the count again.
bool make_run(PyObject *self) {
  KeyedDict *d = as_keyed(self);
  if (!count_changes(self)) return false;
  Py_ssize_t n = PyDict_GET_SIZE(self);
  if (n == 0) return false;
  PyObject **run = PyMem_New(PyObject *, static_cast<size_t>(n));
  if (run == nullptr) return false;
  Py_ssize_t pos = 0, i = 0;
  PyObject *key, *value;  // borrowed; nothing runs that could change the dict
  long long first = 0;
  while (PyDict_Next(self, &pos, &key, &value)) {
    int overflow = 0;
    long long k = PyLong_CheckExact(key) ? PyLong_AsLongLongAndOverflow(key, &overflow) : 0;
    if (!PyLong_CheckExact(key) || overflow != 0 || i == n ||
        (i > 0 && (first > LLONG_MAX - i || k != first + i))) {
      PyMem_Free(run);
      return false;
    }
    if (i == 0) first = k;
    run[i++] = value;
  }
  if (i != n) {
    PyMem_Free(run);
    return false;
  }
  d->run = run;
  d->run_first = first;
  d->run_size = n;
  return true;
}

// The value of an exact int key from the run (borrowed), or null for the dict to answer.
PyObject *run_value(PyObject *self, PyObject *key) {
  KeyedDict *d = as_keyed(self);
  if (d->run == nullptr) {
    if (d->int_lookups < 0) return nullptr;
    if (++d->int_lookups < std::max(kRunMinLookups, PyDict_GET_SIZE(self) / 8)) return nullptr;
    if (!make_run(self)) {
      d->int_lookups = -1;
      return nullptr;
    }
  }
  int overflow = 0;
  long long k = PyLong_AsLongLongAndOverflow(key, &overflow);  // an exact int: cannot fail
  if (overflow != 0 || k < d->run_first) return nullptr;
  unsigned long long at =
      static_cast<unsigned long long>(k) - static_cast<unsigned long long>(d->run_first);
  if (at >= static_cast<unsigned long long>(d->run_size)) return nullptr;
  return d->run[at];
}
#endif

PyObject *keyed_dict_subscript(PyObject *self, PyObject *key) {
#ifndef Py_GIL_DISABLED
  if (PyLong_CheckExact(key)) {
    if (PyObject *value = run_value(self, key)) return Py_NewRef(value);
  }
#endif
  return PyDict_Type.tp_as_mapping->mp_subscript(self, key);  // __missing__ of a subclass too
}

// self[key] as the dict holds it (a new reference), or null with no error set when it holds no
// such key; other errors are thrown. No __missing__: the keys asked for were read from the dict.
PyObject *dict_value_ref(PyObject *self, PyObject *key) {
#ifndef Py_GIL_DISABLED
  if (PyLong_CheckExact(key)) {
    if (PyObject *value = run_value(self, key)) return Py_NewRef(value);
  }
#endif
  PyObject *value = nullptr;
  rt::check(PyDict_GetItemRef(self, key, &value));
  return value;
}

// Whether the values a bucket keeps are the dict's values of its keys now.
bool values_current(PyObject *self, const KeyBucket *b) {
  return b->values_gen == as_keyed(self)->values_gen && b->values.size() == b->keys.size();
}

// Forgets every index. The pointer is cleared before the references go, since releasing a key
// may run user code that comes back here.
void drop_indexes_lock_held(PyObject *self) {
  KeyedDict *d = as_keyed(self);
  KeyIndexes *old = d->indexes;
  d->indexes = nullptr;
  ++d->version;
  delete old;
}

// The items of a key: a tuple's own, or the key alone as the one item of a 1-tuple. `key` is a
// variable of the caller's that outlives the view.
struct KeyItems {
  PyObject *const *items;
  Py_ssize_t width;
};

KeyItems key_items(PyObject *const &key) {
  if (PyTuple_Check(key)) return {PySequence_Fast_ITEMS(key), PyTuple_GET_SIZE(key)};
  return {&key, 1};
}

// The items at the fixed positions as a bucket's key: the item itself for one position, else a
// tuple of them in position order (as operator.itemgetter gives them).
py::object fixed_items(PyObject *const *items, uint64_t fixed) {
  if (std::has_single_bit(fixed)) return borrow(items[std::countr_zero(fixed)]);
  py::object sub = steal_or_throw(PyTuple_New(std::popcount(fixed)));
  Py_ssize_t j = 0;
  for (uint64_t m = fixed; m != 0; m &= m - 1) {
    PyTuple_SET_ITEM(sub.ptr(), j++, Py_NewRef(items[std::countr_zero(m)]));
  }
  return sub;
}

// Whether two keys hold the same items at the fixed positions by identity, or as equal exact
// ints (whose comparison runs no user code): the same bucket then, without a look-up.
bool same_fixed_items(PyObject *const *a, PyObject *const *b, uint64_t fixed) {
  for (uint64_t m = fixed; m != 0; m &= m - 1) {
    int i = std::countr_zero(m);
    if (a[i] == b[i]) continue;
    if (!PyLong_CheckExact(a[i]) || !PyLong_CheckExact(b[i]) ||
        PyObject_RichCompareBool(a[i], b[i], Py_EQ) != 1) {
      return false;
    }
  }
  return true;
}

// ---- Buckets ------------------------------------------------------------------------------------

PyTypeObject *g_bucket_type = nullptr;  // written once at load

py::object new_bucket(uint64_t values_gen) {
  py::object obj = steal_or_throw(PyType_GenericAlloc(g_bucket_type, 0));
  KeyBucket *b = as_bucket(obj.ptr());
  new (&b->keys) std::vector<PyObject *>();
  new (&b->values) std::vector<PyObject *>();
  b->values_gen = values_gen;
  return obj;
}

// Empties a bucket; its keys are released after it no longer holds them.
void bucket_release_keys(KeyBucket *b) {
  std::vector<PyObject *> keys;
  keys.swap(b->keys);
  b->values.clear();
  b->values_gen = kNoValues;
  for (PyObject *key : keys) Py_DECREF(key);
}

void bucket_dealloc(PyObject *self) {
  PyTypeObject *type = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  KeyBucket *b = as_bucket(self);
  bucket_release_keys(b);
  b->keys.~vector();
  b->values.~vector();
  type->tp_free(self);
  Py_DECREF(type);
}

int bucket_traverse(PyObject *self, visitproc visit, void *arg) {
  Py_VISIT(Py_TYPE(self));
  for (PyObject *key : as_bucket(self)->keys) Py_VISIT(key);
  return 0;
}

int bucket_clear(PyObject *self) {
  bucket_release_keys(as_bucket(self));
  return 0;
}

void bucket_append(KeyBucket *b, PyObject *key) {
  b->keys.push_back(key);
  Py_INCREF(key);
}

// The keys, or the values, of a bucket as a new list.
py::object list_of(const std::vector<PyObject *> &items) {
  Py_ssize_t n = static_cast<Py_ssize_t>(items.size());
  py::object out = steal_or_throw(PyList_New(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyList_SET_ITEM(out.ptr(), i, Py_NewRef(items[static_cast<size_t>(i)]));
  }
  return out;
}

PyType_Slot bucket_slots[] = {{Py_tp_dealloc, reinterpret_cast<void *>(bucket_dealloc)},
                              {Py_tp_traverse, reinterpret_cast<void *>(bucket_traverse)},
                              {Py_tp_clear, reinterpret_cast<void *>(bucket_clear)},
                              {0, nullptr}};

PyType_Spec bucket_spec = {"voviride._core._KeyBucket", sizeof(KeyBucket), 0,
                           Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE |
                               Py_TPFLAGS_DISALLOW_INSTANTIATION,
                           bucket_slots};

// The bucket of `sub` in `buckets`, made empty (with values of the count `values_gen`) when there
// is none yet.
py::object bucket_for(PyObject *buckets, PyObject *sub, uint64_t values_gen) {
  PyObject *found = nullptr;
  if (rt::check(PyDict_GetItemRef(buckets, sub, &found)) != 0) return steal_or_throw(found);
  py::object bucket = new_bucket(values_gen);
  rt::check(PyDict_SetItem(buckets, sub, bucket.ptr()));
  return bucket;
}

// The buckets of every key of the dict with `width` items, grouped by the items at `fixed`.
py::object build_buckets_lock_held(PyObject *self, Py_ssize_t width, uint64_t fixed) {
  const bool keep_values = count_changes(self);
  const uint64_t gen = keep_values ? as_keyed(self)->values_gen : kNoValues;
  py::object buckets = steal_or_throw(PyDict_New());
  py::object prev, bucket;  // keys in a row often share their fixed items
  Py_ssize_t pos = 0;
  PyObject *k, *v;  // borrowed; the key is taken at once, since hashing may run user code
  while (PyDict_Next(self, &pos, &k, &v)) {
    py::object key = borrow(k);
    PyObject *kp = key.ptr();
    KeyItems ki = key_items(kp);
    if (ki.width != width) continue;
    PyObject *pp = prev.ptr();
    if (!prev || !same_fixed_items(key_items(pp).items, ki.items, fixed)) {
      bucket = bucket_for(buckets.ptr(), fixed_items(ki.items, fixed).ptr(), gen);
    }
    KeyBucket *b = as_bucket(bucket.ptr());
    bucket_append(b, kp);
    // Read only while the count is still gen: a change meanwhile (user code above) made it stale.
    if (keep_values) b->values.push_back(v);
    prev = std::move(key);
  }
  return buckets;
}

// Whether the indexes still hold the dict's keys: no key was added or deleted past them.
bool indexes_current(PyObject *self, const KeyIndexes &ix) {
  return ix.key_gen == as_keyed(self)->key_gen;
}

// The indexes, made afresh when there are none or they no longer hold the dict's keys. The dict
// is watched (the caller has seen count_changes succeed).
KeyIndexes *current_indexes_lock_held(PyObject *self) {
  KeyedDict *d = as_keyed(self);
  if (d->indexes != nullptr && !indexes_current(self, *d->indexes)) drop_indexes_lock_held(self);
  if (d->indexes == nullptr) {
    d->indexes = new KeyIndexes;
    d->indexes->key_gen = d->key_gen;
  }
  return d->indexes;
}

// What a reader of the matches needs: their keys (a subclass's own item access then reads the
// values), their values alone (select and sum through the dict's own access), or both (prod).
enum class Wanted { kKeys, kValues, kBoth };

bool wants_keys(Wanted want) {
  return want != Wanted::kValues;
}
bool wants_values(Wanted want) {
  return want != Wanted::kKeys;
}

// The keys that match a pattern and their values, in the same order, as new lists only the
// caller holds; each null when it was not wanted.
struct Matches {
  py::object keys;
  py::object values;
};

// The buckets of the index of `width` and `fixed`, built now when there is none.
py::object pattern_buckets_lock_held(PyObject *self, Py_ssize_t width, uint64_t fixed) {
  KeyedDict *d = as_keyed(self);
  KeyIndexes *ix = current_indexes_lock_held(self);
  for (const PatternIndex &pi : ix->all) {
    if (pi.width == width && pi.fixed == fixed) return pi.buckets;
  }
  uint64_t version = d->version;
  py::object buckets = build_buckets_lock_held(self, width, fixed);
  // Kept only when no change came in while it was built (the same indexes, then, too). A key
  // change under way elsewhere did not see it: the version tells that change to drop all.
  if (d->version == version && indexes_current(self, *ix)) {
    ix->all.push_back({width, fixed, buckets});
    ++d->version;
  }
  return buckets;
}

// The values of the bucket's keys (`keys`, a copy of them), read from the dict now and kept in
// the bucket when nothing changed meanwhile; null when a key is no longer in the dict (it changed
// while the section was suspended).
py::object read_values_lock_held(PyObject *self, KeyBucket *b, PyObject *keys) {
  KeyedDict *d = as_keyed(self);
  const uint64_t gen = d->values_gen;
  Py_ssize_t n = PyList_GET_SIZE(keys);
  py::object values = steal_or_throw(PyList_New(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject *value = dict_value_ref(self, PyList_GET_ITEM(keys, i));  // our own list
    if (value == nullptr) return {};
    PyList_SET_ITEM(values.ptr(), i, value);
  }
  if (d->values_gen == gen && static_cast<Py_ssize_t>(b->keys.size()) == n) {
    PyObject **first = PySequence_Fast_ITEMS(values.ptr());
    b->values.assign(first, first + n);
    b->values_gen = gen;
  }
  return values;
}

// A read of an index starts again when the dict changed while it ran (its section was suspended:
// user code ran, or it waited for a lock); after this many tries it leaves the pattern to the
// key-by-key road, which reads every item at once.
constexpr int kIndexReadTries = 4;

// The matches among the keys of `width` items whose items at `fixed` equal `sub`, in the dict's
// order, from the index of that set of positions, as the dict held them at one moment; nothing
// when the dict kept changing meanwhile (or no watcher counts its changes).
std::optional<Matches> read_bucket(PyObject *self, Py_ssize_t width, uint64_t fixed, PyObject *sub,
                                   Wanted want) {
  KeyedDict *d = as_keyed(self);
  for (int attempt = 0; attempt < kIndexReadTries; ++attempt) {
    rt::CriticalSection cs(self);
    if (!count_changes(self)) return {};
    const uint64_t gen = d->values_gen;
    py::object buckets = pattern_buckets_lock_held(self, width, fixed);
    PyObject *found = nullptr;
    Matches m;
    if (rt::check(PyDict_GetItemRef(buckets.ptr(), sub, &found)) == 0) {
      if (wants_keys(want)) m.keys = steal_or_throw(PyList_New(0));
      if (wants_values(want)) m.values = steal_or_throw(PyList_New(0));
      return m;
    }
    py::object bucket = steal_or_throw(found);
    KeyBucket *b = as_bucket(bucket.ptr());
    if (wants_values(want) && values_current(self, b)) {  // nothing runs until they are copied
      m.values = list_of(b->values);
      if (wants_keys(want)) m.keys = list_of(b->keys);
      return m;
    }
    py::object keys = list_of(b->keys);
    if (wants_values(want)) {
      m.values = read_values_lock_held(self, b, keys.ptr());
      if (!m.values) continue;
    }
    if (wants_keys(want)) m.keys = std::move(keys);
    if (d->values_gen == gen) return m;
  }
  return {};
}

// The indexes of the width of `key`, as references of the caller's.
std::vector<PatternIndex> indexes_of_width(const KeyIndexes &ix, PyObject *key) {
  Py_ssize_t width = key_items(key).width;
  std::vector<PatternIndex> out;
  for (const PatternIndex &pi : ix.all) {
    if (pi.width == width) out.push_back(pi);
  }
  return out;
}

// Takes the first key equal to `key` out of its bucket of `buckets`; false when it is not there
// (or the bucket changed while the keys were compared).
bool remove_from_bucket(PyObject *buckets, PyObject *sub, PyObject *key) {
  PyObject *found = nullptr;
  if (rt::check(PyDict_GetItemRef(buckets, sub, &found)) == 0) return false;
  py::object bucket = steal_or_throw(found);
  KeyBucket *b = as_bucket(bucket.ptr());
  py::object keys = list_of(b->keys);  // comparing may run user code
  Py_ssize_t n = PyList_GET_SIZE(keys.ptr());
  Py_ssize_t at = 0;
  while (at < n &&
         rt::check(PyObject_RichCompareBool(PyList_GET_ITEM(keys.ptr(), at), key, Py_EQ)) == 0) {
    ++at;
  }
  if (at == n || static_cast<Py_ssize_t>(b->keys.size()) != n ||
      b->keys[static_cast<size_t>(at)] != PyList_GET_ITEM(keys.ptr(), at)) {
    return false;
  }
  PyObject *gone = b->keys[static_cast<size_t>(at)];
  b->keys.erase(b->keys.begin() + at);
  b->values.clear();
  b->values_gen = kNoValues;
  Py_DECREF(gone);  // our list still holds it
  if (b->keys.empty()) rt::check(PyDict_DelItem(buckets, sub));
  return true;
}

// The indexes a key change is to be applied to: those of its width, as they were (`version`)
// when the dict held `key_gen` key changes. Empty `following`: there were none to follow.
struct KeyChange {
  bool following = false;
  std::vector<PatternIndex> touched;
  uint64_t version = 0;
  uint64_t key_gen = 0;
};

// Before a key change: what the indexes are; ones that no longer hold the dict's keys are dropped.
KeyChange before_key_change(PyObject *self, PyObject *key) {
  KeyedDict *d = as_keyed(self);
  rt::CriticalSection cs(self);
  KeyChange change;
  if (d->indexes == nullptr) return change;
  if (!indexes_current(self, *d->indexes)) {
    drop_indexes_lock_held(self);
    return change;
  }
  change.following = true;
  change.touched = indexes_of_width(*d->indexes, key);
  change.version = d->version;
  change.key_gen = d->key_gen;
  return change;
}

// After the key change: the indexes follow it when it was the only change to the dict's keys
// since `change` was taken (so `key` was added, or deleted, just now); otherwise they are dropped.
// Indexes that changed meanwhile are left alone: whatever changed them saw that they no longer
// held the dict's keys and made them afresh.
void after_key_change(PyObject *self, PyObject *key, bool added, const KeyChange &change) {
  KeyedDict *d = as_keyed(self);
  rt::CriticalSection cs(self);
  if (d->version != change.version || d->indexes == nullptr) return;
  if (d->key_gen == change.key_gen) return;  // a new value: the keys are as they were
  if (d->key_gen != change.key_gen + 1 || d->last_key != key || d->last_added != added) {
    drop_indexes_lock_held(self);
    return;
  }
  try {
    KeyItems ki = key_items(key);
    for (const PatternIndex &pi : change.touched) {
      py::object sub = fixed_items(ki.items, pi.fixed);
      if (added) {
        bucket_append(as_bucket(bucket_for(pi.buckets.ptr(), sub.ptr(), kNoValues).ptr()), key);
      } else if (!remove_from_bucket(pi.buckets.ptr(), sub.ptr(), key)) {
        drop_indexes_lock_held(self);  // the index no longer held the dict's keys
        return;
      }
    }
  } catch (...) {
    rt::hold_if_thread_exit();  // the interpreter ending the thread: no clean-up
    drop_indexes_lock_held(self);
    throw;
  }
  // User code above may have let another thread in: indexes it made afresh hold this change
  // already, and the count it took stays apart from ours.
  if (d->version != change.version || d->indexes == nullptr) return;
  d->indexes->key_gen = change.key_gen + 1;
  ++d->version;
}

// dict[key] = value, or del dict[key] for a null value, with the indexes following. The dict is
// changed outside its section: the change takes the dict's lock itself, and taken inside a
// section that holds it already, it would wait for its own thread until the section yielded.
int keyed_dict_ass_subscript(PyObject *self, PyObject *key, PyObject *value) {
  return rt::guarded(-1, [&] {
    KeyChange change = before_key_change(self, key);
    if (PyDict_Type.tp_as_mapping->mp_ass_subscript(self, key, value) < 0) return -1;
    if (change.following) after_key_change(self, key, value != nullptr, change);
    return 0;
  });
}

// self[key] through the item access a subclass put in place of the dict's own.
py::object item_of(PyObject *self, PyObject *key) {
  return steal_or_throw(PyObject_GetItem(self, key));
}

bool has_own_access(PyObject *self) {
  return Py_TYPE(self)->tp_as_mapping->mp_subscript == keyed_dict_subscript;
}

// ---- Patterns -----------------------------------------------------------------------------------

// What a pattern asks of one key position.
enum class Want : unsigned char { kAny, kEqual, kOneOf };

bool is_star(PyObject *item) {
  if (PyUnicode_CheckExact(item)) {
    return PyUnicode_GET_LENGTH(item) == 1 && PyUnicode_READ_CHAR(item, 0) == '*';
  }
  if (!PyUnicode_Check(item)) return false;
  py::object star = steal_or_throw(PyUnicode_FromString("*"));  // a subclass's own ==
  return rt::check(PyObject_RichCompareBool(item, star.ptr(), Py_EQ)) != 0;
}

// A pattern: one item per key position, which is '*' (any item), a list or set (any of its
// members) or a value the item must equal.
struct Pattern {
  PyObject *const *items;  // borrowed from the call's arguments
  Py_ssize_t width;
  std::vector<Want> wants;
  std::vector<py::object> choices;  // per position: a tuple of the accepted items (kOneOf)
  uint64_t fixed = 0;               // the kEqual positions, when width <= kMaxIndexedWidth
  Py_ssize_t num_fixed = 0;
  bool one_of = false;

  Pattern(PyObject *const *pattern, Py_ssize_t n) : items(pattern), width(n), wants(n) {
    for (Py_ssize_t i = 0; i < n; ++i) {
      PyObject *want = items[i];
      if (is_star(want)) continue;
      if (PyList_Check(want) || PyAnySet_Check(want)) {
        wants[i] = Want::kOneOf;
        one_of = true;
        continue;
      }
      wants[i] = Want::kEqual;
      ++num_fixed;
      if (n <= kMaxIndexedWidth) fixed |= uint64_t{1} << i;
    }
    if (!one_of) return;
    choices.resize(n);
    for (Py_ssize_t i = 0; i < n; ++i) {
      if (wants[i] == Want::kOneOf) choices[i] = steal_or_throw(PySequence_Tuple(items[i]));
    }
  }

  // Whether a key (a tuple, or one item as a 1-tuple) matches, each item compared as
  // `item is want or item == want`; `fixed_known` skips the positions an index already matched.
  bool matches(PyObject *key, bool fixed_known) const {
    KeyItems ki = key_items(key);
    if (ki.width != width) return false;
    for (Py_ssize_t i = 0; i < width; ++i) {
      PyObject *item = ki.items[i];
      if (wants[i] == Want::kEqual && !fixed_known) {
        if (rt::check(PyObject_RichCompareBool(item, items[i], Py_EQ)) == 0) return false;
      } else if (wants[i] == Want::kOneOf) {
        PyObject *accepted = choices[i].ptr();
        bool any = false;
        for (Py_ssize_t j = 0; j < PyTuple_GET_SIZE(accepted) && !any; ++j) {
          any = rt::check(PyObject_RichCompareBool(item, PyTuple_GET_ITEM(accepted, j), Py_EQ));
        }
        if (!any) return false;
      }
    }
    return true;
  }
};

// The items of `items` (a list only the caller holds) that match, as a new list.
py::object filtered(const py::object &items, const Pattern &p, bool fixed_known) {
  py::object out = steal_or_throw(PyList_New(0));
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.ptr()); ++i) {
    PyObject *item = PyList_GET_ITEM(items.ptr(), i);  // borrowed from the caller's own list
    if (p.matches(item, fixed_known)) rt::check(PyList_Append(out.ptr(), item));
  }
  return out;
}

// The matches whose keys match the pattern, their values with them; `fixed_known` as for
// Pattern::matches. The keys are at hand.
Matches filtered(const Matches &m, const Pattern &p, bool fixed_known) {
  if (!m.values) return {filtered(m.keys, p, fixed_known), {}};
  Matches out{steal_or_throw(PyList_New(0)), steal_or_throw(PyList_New(0))};
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(m.keys.ptr()); ++i) {
    PyObject *key = PyList_GET_ITEM(m.keys.ptr(), i);  // borrowed from our own lists
    if (!p.matches(key, fixed_known)) continue;
    rt::check(PyList_Append(out.keys.ptr(), key));
    rt::check(PyList_Append(out.values.ptr(), PyList_GET_ITEM(m.values.ptr(), i)));
  }
  return out;
}

// Every key and its value, as the dict holds them at one moment. The walk runs no code that could
// wait or change the dict, so the section is never suspended in it.
Matches all_items(PyObject *self, Wanted want) {
  rt::CriticalSection cs(self);
  Py_ssize_t n = PyDict_GET_SIZE(self);
  Matches m;
  if (wants_keys(want)) m.keys = steal_or_throw(PyList_New(n));
  if (wants_values(want)) m.values = steal_or_throw(PyList_New(n));
  Py_ssize_t pos = 0, i = 0;
  PyObject *k, *v;  // borrowed; taken at once
  while (i < n && PyDict_Next(self, &pos, &k, &v)) {
    if (m.keys) PyList_SET_ITEM(m.keys.ptr(), i, Py_NewRef(k));
    if (m.values) PyList_SET_ITEM(m.values.ptr(), i, Py_NewRef(v));
    ++i;
  }
  return m;
}

// Whether the dict holds `key`, and with `with_values` its value, read in the same look-up (the
// dict's own access, where a subclass's __contains__ is not asked); an unhashable key is in no
// dict.
struct Lookup {
  bool found = false;
  py::object value;
};

Lookup look_up(PyObject *self, PyObject *key, bool with_values) {
  int found;
  Lookup out;
  if (with_values) {
    PyObject *value = nullptr;
    found = PyDict_GetItemRef(self, key, &value);
    out.value = py::reinterpret_steal<py::object>(value);
  } else {
    found = PySequence_Contains(self, key);
  }
  if (found < 0) {
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw_python();
    PyErr_Clear();
  }
  out.found = found > 0;
  return out;
}

py::object as_tuple(PyObject *const *items, Py_ssize_t n) {
  py::object t = steal_or_throw(PyTuple_New(n));
  for (Py_ssize_t i = 0; i < n; ++i) PyTuple_SET_ITEM(t.ptr(), i, Py_NewRef(items[i]));
  return t;
}

// The matches of the pattern, in the dict's order, all as the dict held them at one moment.
Matches matching(PyObject *self, PyObject *const *pattern, Py_ssize_t width, Wanted want) {
  if (width == 0) return all_items(self, want);  // every key
  Pattern p(pattern, width);
  const bool with_values = wants_values(want);
  if (p.num_fixed == width) {  // no wildcard and no choice: the key itself
    py::object key = width == 1 ? borrow(pattern[0]) : as_tuple(pattern, width);
    if (!key.is_none()) {
      // One item matches the key of that item and the 1-tuple of it: both, in the dict's order,
      // come from the index below.
      py::object one = width == 1 ? as_tuple(pattern, 1) : py::object();
      Lookup found = look_up(self, key.ptr(), with_values);
      Lookup found_one = one ? look_up(self, one.ptr(), with_values) : Lookup{};
      if (!(found.found && found_one.found)) {
        Matches m;
        if (wants_keys(want)) m.keys = steal_or_throw(PyList_New(0));
        if (with_values) m.values = steal_or_throw(PyList_New(0));
        if (found.found || found_one.found) {
          if (m.keys) rt::check(PyList_Append(m.keys.ptr(), (found.found ? key : one).ptr()));
          if (m.values) {
            rt::check(PyList_Append(m.values.ptr(), (found.found ? found : found_one).value.ptr()));
          }
        }
        return m;
      }
    }
  }
  if (p.num_fixed > 0 && width <= kMaxIndexedWidth) {
    py::object sub = fixed_items(pattern, p.fixed);
    if (PyObject_Hash(sub.ptr()) != -1) {
      // Choices are matched against the keys, so they are read too.
      std::optional<Matches> m = read_bucket(self, width, p.fixed, sub.ptr(),
                                             p.one_of && with_values ? Wanted::kBoth : want);
      if (m) return p.one_of ? filtered(*m, p, true) : *m;
    } else {
      if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw_python();
      PyErr_Clear();  // an unhashable item: compared key by key below
    }
  }
  return filtered(all_items(self, with_values ? Wanted::kBoth : Wanted::kKeys), p, false);
}

// ---- select, sum, prod --------------------------------------------------------------------------

// The running total of a sum: LinExpr() of the module's namespace, to which each value is added
// as `total += value` adds it. While it is _core's own LinExpr that nothing else holds, numbers,
// variables and linear expressions go into it directly, as its in-place operator puts them.
struct Total {
  py::object expr;
  bool own = false;

  Total() {
    PyObject *cls = nullptr;
    if (rt::check(PyDict_GetItemRef(PyModule_GetDict(g_state.module), g_state.str_linexpr, &cls)) ==
        0) {
      PyErr_SetString(PyExc_NameError, "name 'LinExpr' is not defined");
      throw_python();
    }
    py::object held = steal_or_throw(cls);
    own = cls == reinterpret_cast<PyObject *>(g_state.linexpr_type);
    expr = own ? new_linexpr() : steal_or_throw(PyObject_CallNoArgs(cls));
  }

  void add(PyObject *value) {
    if (own) {
      Operand kind = classify(value);
      if (kind == Operand::kNumber || kind == Operand::kVar || kind == Operand::kLinExpr) {
        linexpr_add_operand(expr.ptr(), value, 1.0);
        return;
      }
      own = false;  // the operator may hand the total to user code, or make a new one
    }
    expr = steal_or_throw(PyNumber_InPlaceAdd(expr.ptr(), value));
  }

  // Adds every value of `values` (a list only the caller holds) to a total that has no terms yet.
  // Exact Vars only: the list becomes the expression's variable list, with 1.0 for each
  // coefficient, as `+=` appends them one by one.
  void add_all(py::object values) {
    PyObject *list = values.ptr();
    Py_ssize_t n = PyList_GET_SIZE(list);
    bool vars_only = own;
    for (Py_ssize_t i = 0; i < n && vars_only; ++i) {
      vars_only = Py_IS_TYPE(PyList_GET_ITEM(list, i), g_state.handle_types[kVar]);
    }
    if (!vars_only) {
      for (Py_ssize_t i = 0; i < n; ++i) add(PyList_GET_ITEM(list, i));  // our own list
      return;
    }
    py::object coeffs = steal_or_throw(PyList_New(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
      PyList_SET_ITEM(coeffs.ptr(), i, Py_NewRef(g_state.float_one));
    }
    auto *le = reinterpret_cast<VovLinExprObject *>(expr.ptr());  // fresh: nobody else sees it
    Py_SETREF(le->coeffs, coeffs.release().ptr());
    Py_SETREF(le->vars, values.release().ptr());
  }

  // total += coeff * value
  void add_product(PyObject *coeff, PyObject *value) {
    if (own && Py_IS_TYPE(value, g_state.handle_types[kVar])) {
      if (PyFloat_CheckExact(coeff)) {  // the term of c * x keeps c itself, and so does the sum
        auto *le = reinterpret_cast<VovLinExprObject *>(expr.ptr());  // nobody else sees it
        rt::check(PyList_Append(le->coeffs, coeff));
        rt::check(PyList_Append(le->vars, value));
        return;
      }
      if (PyLong_CheckExact(coeff)) {
        linexpr_add_operand(expr.ptr(), value, number_value(coeff));
        return;
      }
    }
    py::object term = steal_or_throw(PyNumber_Multiply(coeff, value));
    add(term.ptr());
  }
};

// What select and sum (the values alone) and prod (`with_keys`) read of the matches: through the
// dict's own item access, the values with them; through a subclass's, the keys, whose values that
// access then reads.
Wanted wanted_by(PyObject *self, bool with_keys) {
  if (!has_own_access(self)) return Wanted::kKeys;
  return with_keys ? Wanted::kBoth : Wanted::kValues;
}

PyObject *keyed_dict_select(PyObject *self, PyObject *const *args, Py_ssize_t nargs) {
  return rt::guarded<PyObject *>(nullptr, [&] {
    Matches m = matching(self, args, nargs, wanted_by(self, false));
    if (m.values) return m.values.release().ptr();
    PyObject *out = m.keys.ptr();
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(out); ++i) {  // keys become their values
      PyObject *key = PyList_GET_ITEM(out, i);               // borrowed from our own list
      PyList_SetItem(out, i, item_of(self, key).release().ptr());
    }
    return m.keys.release().ptr();
  });
}

PyObject *keyed_dict_sum(PyObject *self, PyObject *const *args, Py_ssize_t nargs) {
  return rt::guarded<PyObject *>(nullptr, [&] {
    Matches m = matching(self, args, nargs, wanted_by(self, false));
    Total total;
    if (m.values) {
      total.add_all(std::move(m.values));
    } else {
      for (Py_ssize_t i = 0; i < PyList_GET_SIZE(m.keys.ptr()); ++i) {
        total.add(item_of(self, PyList_GET_ITEM(m.keys.ptr(), i)).ptr());
      }
    }
    return total.expr.release().ptr();
  });
}

// coeff[key] when `key in coeff`, else null; a dict of the exact class answers both in one look-up.
py::object coeff_of(PyObject *coeff, PyObject *key) {
  if (PyDict_CheckExact(coeff)) {
    PyObject *found = nullptr;
    return rt::check(PyDict_GetItemRef(coeff, key, &found)) != 0 ? steal_or_throw(found)
                                                                 : py::object();
  }
  if (rt::check(PySequence_Contains(coeff, key)) == 0) return {};
  return steal_or_throw(PyObject_GetItem(coeff, key));
}

PyObject *keyed_dict_prod(PyObject *self, PyObject *const *args, Py_ssize_t nargs) {
  return rt::guarded<PyObject *>(nullptr, [&] {
    if (nargs < 1) {
      PyErr_SetString(PyExc_TypeError,
                      "tupledict.prod() missing 1 required positional argument: 'coeff'");
      throw_python();
    }
    PyObject *coeff = args[0];
    Matches m = matching(self, args + 1, nargs - 1, wanted_by(self, true));
    Total total;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(m.keys.ptr()); ++i) {
      PyObject *key = PyList_GET_ITEM(m.keys.ptr(), i);  // borrowed from our own lists
      py::object c = coeff_of(coeff, key);
      if (!c) continue;
      py::object value = m.values ? borrow(PyList_GET_ITEM(m.values.ptr(), i)) : item_of(self, key);
      total.add_product(c.ptr(), value.ptr());
    }
    return total.expr.release().ptr();
  });
}

PyObject *keyed_dict_drop_indexes(PyObject *self, PyObject *) {
  rt::CriticalSection cs(self);
  drop_indexes_lock_held(self);
  Py_RETURN_NONE;
}

// _c_select_items(items, *pattern): the items of the list that match the pattern, as a new list
// (tuplelist.select).
PyObject *select_items(PyObject *, PyObject *const *args, Py_ssize_t nargs) {
  return rt::guarded<PyObject *>(nullptr, [&] {
    if (nargs < 1 || !PyList_Check(args[0])) {
      PyErr_SetString(PyExc_TypeError, "_c_select_items(items, *pattern) takes a list first");
      throw_python();
    }
    Pattern p(args + 1, nargs - 1);
    return filtered(steal_or_throw(PyList_GetSlice(args[0], 0, PY_SSIZE_T_MAX)), p, false)
        .release()
        .ptr();
  });
}

// ---- The class ----------------------------------------------------------------------------------

int keyed_dict_traverse(PyObject *self, visitproc visit, void *arg) {
  Py_VISIT(Py_TYPE(self));
  if (const KeyIndexes *ix = as_keyed(self)->indexes) {
    for (const PatternIndex &pi : ix->all) Py_VISIT(pi.buckets.ptr());
  }
  return PyDict_Type.tp_traverse(self, visit, arg);
}

int keyed_dict_clear(PyObject *self) {
  drop_indexes_lock_held(self);  // the collector runs alone
  return PyDict_Type.tp_clear(self);
}

// dict's deallocation does not release the reference an instance holds on its class; a class
// made from a spec (unlike one made by a class statement over dict) must.
void keyed_dict_dealloc(PyObject *self) {
  PyTypeObject *type = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
#ifndef Py_GIL_DISABLED
  drop_run(as_keyed(self));
#endif
  drop_indexes_lock_held(self);  // nothing else can reach the dict now
  PyDict_Type.tp_dealloc(self);
  Py_DECREF(type);
}

PyMethodDef keyed_dict_methods[] = {
    {"select", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(keyed_dict_select)),
     METH_FASTCALL,
     "select($self, /, *pattern)\n--\n\n"
     "The values whose keys match the pattern, in key order.\n\n"
     "One pattern item per key position: a value, '*' for any value, or a list or set of "
     "accepted values."},
    {"sum", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(keyed_dict_sum)),
     METH_FASTCALL,
     "sum($self, /, *pattern)\n--\n\nThe sum of the matching values as an expression."},
    {"prod", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(keyed_dict_prod)),
     METH_FASTCALL,
     "prod($self, coeff, /, *pattern)\n--\n\n"
     "The sum of coeff[k] * self[k] over the matching keys k that coeff holds."},
    {"_c_drop_indexes", keyed_dict_drop_indexes, METH_NOARGS,
     "Forget the indexes of the keys (after a change they do not follow)."},
    {nullptr, nullptr, 0, nullptr}};

PyType_Slot keyed_dict_slots[] = {
    {Py_mp_subscript, reinterpret_cast<void *>(keyed_dict_subscript)},
    {Py_mp_ass_subscript, reinterpret_cast<void *>(keyed_dict_ass_subscript)},
    {Py_tp_dealloc, reinterpret_cast<void *>(keyed_dict_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void *>(keyed_dict_traverse)},
    {Py_tp_clear, reinterpret_cast<void *>(keyed_dict_clear)},
    {Py_tp_methods, keyed_dict_methods},
    {Py_tp_doc, const_cast<char *>("_c_dict(iterable=(), /, **kwargs)\n--\n\n"
                                   "A dict whose item access is the dict's own, with wildcard "
                                   "select, sum and prod (base of tupledict).")},
    {0, nullptr}};

PyType_Spec keyed_dict_spec = {
    "voviride._core._c_dict", sizeof(KeyedDict), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_HAVE_GC,
    keyed_dict_slots};

PyMethodDef kHelpers[] = {
    {"_c_select_items", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(select_items)),
     METH_FASTCALL, "_c_select_items(items, *pattern): the items of a list matching the pattern."},
    {nullptr, nullptr, 0, nullptr}};

}  // namespace

bool init_tupledict_base(PyObject *module) {
  g_state.str_linexpr = PyUnicode_InternFromString("LinExpr");
  if (g_state.str_linexpr == nullptr) return false;
  if (PyModule_AddFunctions(module, kHelpers) < 0) return false;
  PyObject *bucket_type = PyType_FromModuleAndSpec(module, &bucket_spec, nullptr);
  if (bucket_type == nullptr) return false;
  g_bucket_type = reinterpret_cast<PyTypeObject *>(bucket_type);  // kept for the process
  PyObject *type = PyType_FromModuleAndSpec(module, &keyed_dict_spec,
                                            reinterpret_cast<PyObject *>(&PyDict_Type));
  if (type == nullptr) return false;
  int added = PyModule_AddObjectRef(module, "_c_dict", type);
  Py_DECREF(type);  // the module keeps it, for the process
  if (added < 0) return false;
  g_keyed_dict_type = reinterpret_cast<PyTypeObject *>(type);
  g_keyed_watcher = PyDict_AddWatcher(keyed_dict_changed);
  if (g_keyed_watcher < 0) PyErr_Clear();  // every watcher taken: patterns go key by key
  return true;
}

}  // namespace vovcore
