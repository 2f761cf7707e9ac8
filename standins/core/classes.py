"""Container and holder classes of voviride._core, run in the module's namespace at load."""

# The C types (Env, Var, Constr, LinExpr, QuadExpr, TempConstr, VelnorError) are already in the
# namespace when this runs; module-level helpers are named "_c..." to keep them apart. _c_dict is
# dict with the dict's own item access as a C slot, which a class written over dict itself would
# reach only through a generic look-up of __getitem__ on every x[key], and with the wildcard
# select, sum and prod of tupledict in C.

import weakref as _c_weakref
from collections.abc import Iterator as _c_Iterator

from voviride._vln import VLN as _c_VLN


class tupledict(_c_dict):  # noqa: F821 (module namespace)
    """A dict whose keys are tuples (or scalars), with wildcard selection and sums.

    select, sum and prod (of the C base) take one pattern item per key position: a value, '*'
    for any value, or a list or set of accepted values.

    A pattern with both fixed and open positions is answered from an index of the keys by the
    values at its fixed positions, built on first use for that set of positions. Assigning and
    deleting single keys keep the indexes current; the changes below drop them, and so does a
    change made through dict's own methods.

    Threads may share a tupledict: select, sum and prod answer from the keys and values the dict
    held at one moment while other threads assign and delete keys.
    """

    __slots__ = ()

    def clear(self):
        self._c_drop_indexes()
        dict.clear(self)

    def update(self, *args, **kwargs):
        self._c_drop_indexes()
        dict.update(self, *args, **kwargs)

    def pop(self, *args):
        self._c_drop_indexes()
        return dict.pop(self, *args)

    def popitem(self):
        self._c_drop_indexes()
        return dict.popitem(self)

    def setdefault(self, *args):
        self._c_drop_indexes()
        return dict.setdefault(self, *args)

    def __ior__(self, other):
        self._c_drop_indexes()
        return dict.__ior__(self, other)

    def setord(self, keys):
        """Put the given keys first, in that order; the other keys follow in their order."""
        items = []
        seen = set()
        for k in keys:
            if k in self and k not in seen:
                seen.add(k)
                items.append((k, self[k]))
        items.extend((k, v) for k, v in self.items() if k not in seen)
        dict.clear(self)
        dict.update(self, items)
        self._c_drop_indexes()

    def copy(self):
        return tupledict(self)

    def __repr__(self):
        return "{" + ", ".join(f"{k!r}: {v!r}" for k, v in self.items()) + "}"


class tuplelist(list):
    """A list of tuples (or scalars) with wildcard selection; see tupledict for patterns."""

    __slots__ = ()

    def select(self, *pattern):
        """A tuplelist of the items matching the pattern, in list order."""
        if not pattern:
            return tuplelist(self)
        return tuplelist(_c_select_items(self, *pattern))  # noqa: F821 (module namespace)

    def __add__(self, other):
        return tuplelist(list.__add__(self, other))

    def __getitem__(self, index):
        result = list.__getitem__(self, index)
        return tuplelist(result) if isinstance(index, slice) else result

    def __repr__(self):
        return "<tuplelist (" + str(len(self)) + " items)>\n" + list.__repr__(self)


class Column:
    """The coefficients of one variable in a set of constraints: Column(coeffs, constrs).

    Not for changing from several threads at once: the coefficients and the constraints are two
    lists, and two threads adding terms together may pair them wrongly.
    """

    __slots__ = ("_coeffs", "_constrs")

    def __init__(self, coeffs=None, constrs=None):
        self._coeffs = []
        self._constrs = []
        if coeffs is not None or constrs is not None:
            self.addTerms(coeffs, constrs)

    def addTerms(self, coeffs, constrs):
        """Add one term (a number and a Constr) or one per position of two sequences."""
        if isinstance(constrs, Constr):  # noqa: F821
            pairs = [(coeffs, constrs)]
        else:
            coeffs, constrs = list(coeffs), list(constrs)
            if len(coeffs) != len(constrs):
                raise ValueError(
                    f"Column coeffs and constrs differ in length ({len(coeffs)} vs {len(constrs)})"
                )
            pairs = list(zip(coeffs, constrs))
        values = []
        for coeff, constr in pairs:
            if not isinstance(constr, Constr):  # noqa: F821
                raise TypeError("Column terms need Constr objects, not " + type(constr).__name__)
            values.append((_c_float(coeff), constr))  # noqa: F821 (module namespace)
        for coeff, constr in values:
            self._coeffs.append(coeff)
            self._constrs.append(constr)

    def addTerm(self, coeff, constr):
        self.addTerms(coeff, constr)

    def size(self):
        return len(self._coeffs)

    def getCoeff(self, i):
        return self._coeffs[i]

    def getConstr(self, i):
        return self._constrs[i]

    def remove(self, item):
        """Remove the term at position item (an int) or every term of a Constr."""
        if isinstance(item, Constr):  # noqa: F821
            keep = [(c, r) for c, r in zip(self._coeffs, self._constrs) if r is not item]
            self._coeffs = [c for c, _ in keep]
            self._constrs = [r for _, r in keep]
        else:
            del self._coeffs[item]
            del self._constrs[item]

    def clear(self):
        self._coeffs = []
        self._constrs = []

    def copy(self):
        return Column(list(self._coeffs), list(self._constrs))

    def _normalize(self):
        """Merge the terms of the same constraint (first place kept) and drop zero terms."""
        merged = {}
        order = []
        for coeff, constr in zip(self._coeffs, self._constrs):
            key = id(constr)
            if key in merged:
                merged[key][0] += coeff
            else:
                merged[key] = [coeff, constr]
                order.append(key)
        self._coeffs = [merged[k][0] for k in order if merged[k][0] != 0.0]
        self._constrs = [merged[k][1] for k in order if merged[k][0] != 0.0]

    def __repr__(self):
        terms = ", ".join(f"({c!r}, {r!r})" for c, r in zip(self._coeffs, self._constrs))
        return "<voviride.Column: [" + terms + "]>"


class ParamClass:
    """Attribute-style access to the parameters of an Env: params.TimeLimit = 5."""

    __slots__ = ("_env",)

    def __init__(self, env):
        if not isinstance(env, Env):  # noqa: F821
            raise TypeError("ParamClass needs an Env, not " + type(env).__name__)
        object.__setattr__(self, "_env", env)

    def __getattr__(self, name):
        if name.startswith("_"):
            raise AttributeError(name)
        try:
            return object.__getattribute__(self, "_env").getParam(name)
        except VelnorError as e:  # noqa: F821
            if e.errno != _c_VLN.ERROR_UNKNOWN_PARAMETER:
                raise
            raise AttributeError("Unknown parameter '" + name + "'") from None

    def __setattr__(self, name, value):
        if name.startswith("_"):
            raise AttributeError("ParamClass has no attribute '" + name + "'")
        self._env.setParam(name, value)

    def __delattr__(self, name):
        raise AttributeError("parameters cannot be deleted")

    def __dir__(self):
        return sorted(set(object.__dir__(self)) | set(self._env._paramlist("*")))

    def _getChangeList(self):
        return self._env._getChangeList()

    def reset(self):
        self._env.resetParams()

    def __repr__(self):
        return "<voviride.ParamClass: " + self._getChangeList() + ">"


class CallbackClass:
    """State of a solve with a user callback, written by the solve trampoline.

    _cbdata (capsule of the library's callback data, None outside an invocation), _where (the
    where code of the current invocation), _n (the number of variables), the per-invocation caches
    _sol, _noderel and _setsol, and _exception (the first exception the callback raised during the
    solve, None when it raised none; the solve stops at it).
    """

    __slots__ = (
        "_usercallback",
        "_modelref",
        "_cbdata",
        "_where",
        "_n",
        "_sol",
        "_noderel",
        "_setsol",
        "_exception",
        "__weakref__",
    )

    def __init__(self, model, callback):
        if not callable(callback):
            raise TypeError("callback must be callable")
        # The Model holds this object: a weak reference back avoids a cycle.
        try:
            self._modelref = _c_weakref.ref(model)
        except TypeError:
            self._modelref = lambda: model
        self._usercallback = callback
        self._cbdata = None
        self._where = None
        self._sol = None
        self._noderel = None
        self._setsol = None
        self._exception = None
        try:
            self._n = int(model.NumVars)
        except AttributeError:
            self._n = 0

    @property
    def _model(self):
        return self._modelref()

    def _solnow(self):
        """Hands the values stored with cbSetSolution to the solver at once and clears them;
        returns the objective of the solution obtained, or VLN.INFINITY when none is."""
        return _cbsolution(self)  # noqa: F821 (a function of this module)


class GenExpr:
    """A general expression (max, min, abs, and, or, norm of variables) on the right of
    resvar == expr; Model.addConstr adds it through _addAsConstr as a general constraint."""

    _ADDERS = {
        "max": "addGenConstrMax",
        "min": "addGenConstrMin",
        "abs": "addGenConstrAbs",
        "and": "addGenConstrAnd",
        "or": "addGenConstrOr",
        "norm": "addGenConstrNorm",
    }

    def __init__(self, kind, *args, **kwargs):
        if kind not in GenExpr._ADDERS:
            raise ValueError("Unknown general expression kind '" + str(kind) + "'")
        self._kind = kind
        self._args = args
        self._kwargs = kwargs

    def _addAsConstr(self, model, resvar, name=""):
        adder = getattr(model, GenExpr._ADDERS[self._kind])
        return adder(resvar, *self._args, name=name, **self._kwargs)

    def _compare(self, other, sense):
        if isinstance(other, Var):  # noqa: F821
            other = LinExpr(other)  # noqa: F821
        elif not isinstance(other, (LinExpr, QuadExpr, int, float)):  # noqa: F821
            return NotImplemented
        return TempConstr(other, sense, self)  # noqa: F821

    # The general expression always ends up on the right: resvar == max_(x, y).
    def __eq__(self, other):
        return self._compare(other, _c_VLN.EQUAL)

    def __le__(self, other):
        return self._compare(other, _c_VLN.GREATER_EQUAL)

    def __ge__(self, other):
        return self._compare(other, _c_VLN.LESS_EQUAL)

    __hash__ = object.__hash__

    def __repr__(self):
        return "<voviride.GenExpr: " + self._kind + ">"


# Builders of general expressions, for model.addConstr(z == max_(x, y, constant=1)). Each takes
# its operands one by one or as one list, tuple, dict (its values: a tupledict of variables) or
# iterator, in any mix; the Model's adder judges the operands when the constraint is added.


def _c_operands(args):
    ops = []
    for a in args:
        if isinstance(a, dict):
            ops.extend(a.values())
        elif isinstance(a, (list, tuple, _c_Iterator)):
            ops.extend(a)
        else:
            ops.append(a)
    return ops


def max_(*args, constant=None):
    """The largest of the operands (variables) and of constant: z == max_(x, y, constant=1)."""
    return GenExpr("max", _c_operands(args), constant=constant)


def min_(*args, constant=None):
    """The smallest of the operands (variables) and of constant: z == min_(x, y)."""
    return GenExpr("min", _c_operands(args), constant=constant)


def abs_(arg):
    """The absolute value of one variable: z == abs_(x)."""
    return GenExpr("abs", arg)


def and_(*args):
    """The logical and of binary variables: z == and_(x, y, w)."""
    return GenExpr("and", _c_operands(args))


def or_(*args):
    """The logical or of binary variables: z == or_(x, y)."""
    return GenExpr("or", _c_operands(args))


def norm(vars, which):
    """The norm of the variables (a list, a tupledict or a one-dimensional MVar of them), which
    being 0, 1, 2 or VLN.INFINITY: z == norm([x, y], 2)."""
    if isinstance(vars, (dict, _c_Iterator)):
        vars = _c_operands([vars])
    return GenExpr("norm", vars, which)
