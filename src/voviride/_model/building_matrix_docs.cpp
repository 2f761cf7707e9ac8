// Docstrings of the matrix-form building members and queries of Model.
#include "building.h"

namespace vov::model {

// Adjacent literals are joined at compile time with nothing inserted between them, so each line
// break in the help text needs its own \n, and a wrapped source line without one simply continues
// the sentence. A const array at namespace scope has internal linkage unless an extern declaration
// is visible first, so that declaration must precede this definition if other translation units
// are to link to it. The text separates two shape rules: bounds, objective and types broadcast,
// while an array of names must match the shape exactly. In the example, shape (4,2) gives eight
// binary variables.
const char kAddMVarDoc[] =
    "ROUTINE:\n"
    "  addMVar(shape, lb=0.0, ub=VLN.INFINITY, obj=0.0, vtype=VLN.CONTINUOUS, name='')\n\n"
    "PURPOSE:\n  Add a matrix variable (an MVar: an array of Var objects of the given shape) to\n"
    "  the model in one call.\n\n"
    "ARGUMENTS:\n"
    "  shape: An int, or a tuple of int: the shape of the new matrix variable.\n"
    "  lb (optional): Lower bounds: a scalar, or an array that broadcasts to the shape.\n"
    "    Defaults to zero.\n"
    "  ub (optional): Upper bounds, as lb. Defaults to VLN.INFINITY.\n"
    "  obj (optional): Objective coefficients, as lb. Defaults to 0.0.\n"
    "  vtype (optional): Variable types: one type character (VLN.CONTINUOUS, VLN.BINARY,\n"
    "    VLN.INTEGER, ...) or an array of them that broadcasts to the shape. Defaults to\n"
    "    VLN.CONTINUOUS.\n"
    "  name (optional): A string, used as the prefix of indexed names such as x[0,1], or an\n"
    "    array of names of exactly the shape. Defaults to no names.\n\n"
    "RETURN VALUE:\n  An MVar of the given shape.\n\n"
    "EXAMPLE:\n"
    "  x = model.addMVar((4,2), vtype=VLN.BINARY)\n"
    "  y = model.addMVar((3,), lb=[-1, -2, -1])";

// The sizes must agree: n columns of A with the entries of x, and m rows with b. In the example
// the 2 by 3 matrix of ones yields two rows, each reading x[0] + x[1] + x[2] <= 1. With x as None,
// n has to equal the number of variables in the model.
const char kAddMConstrDoc[] =
    "ROUTINE:\n  addMConstr(A, x, sense, b, name='')\n\n"
    "PURPOSE:\n  Add the linear constraints A x = b to the model, one per row of A, with the\n"
    "  sense of each row taken from the sense argument instead of the equals sign.\n\n"
    "ARGUMENTS:\n"
    "  A: A two-dimensional NumPy array or a SciPy sparse matrix of m rows and n columns.\n"
    "  x: An MVar or a list of n Var objects; None uses all variables in the model.\n"
    "  sense: One sense character for all rows (VLN.LESS_EQUAL, VLN.GREATER_EQUAL,\n"
    "    VLN.EQUAL), or an array of m of them.\n"
    "  b: A one-dimensional array of m right-hand sides.\n"
    "  name (optional): A prefix for the row names c[0], c[1], ..., or a list of m names.\n\n"
    "RETURN VALUE:\n  An MConstr holding the new constraints, one per row.\n\n"
    "EXAMPLE:\n"
    "  A = numpy.full((2, 3), 1.0)\n"
    "  x = model.addMVar(3)\n"
    "  b = numpy.full(2, 1.0)\n"
    "  c = model.addMConstr(A, x, VLN.LESS_EQUAL, b)";

// The formula carries no factor of one half, so a diagonal entry of 1 contributes the full square.
// In the example Q is 2 by 3, so x pairs with its rows and y with its columns, giving (x[0] +
// x[1]) * (y[0] + y[1] + y[2]). Because the previous objective is replaced, a None part is dropped
// rather than kept.
const char kSetMObjectiveDoc[] =
    "ROUTINE:\n  setMObjective(Q, c, constant, xQ_L=None, xQ_R=None, xc=None, sense=None)\n\n"
    "PURPOSE:\n  Set the model objective in matrix form:\n"
    "    xQ_L' Q xQ_R + c' xc + constant\n"
    "  The whole previous objective is replaced.\n\n"
    "ARGUMENTS:\n"
    "  Q: A NumPy array or SciPy sparse matrix for the quadratic part, or None.\n"
    "  c: A one-dimensional NumPy array for the linear part, or None.\n"
    "  constant: The objective constant.\n"
    "  xQ_L, xQ_R (optional): MVar or lists of Var objects: the variables of the rows and\n"
    "    columns of Q. None uses all variables in the model.\n"
    "  xc (optional): MVar or list of Var objects for c; None uses all variables.\n"
    "  sense (optional): VLN.MINIMIZE or VLN.MAXIMIZE; the default keeps the ModelSense\n"
    "    attribute.\n\n"
    "RETURN VALUE:\n  None.\n\n"
    "EXAMPLE:\n"
    "  x = model.addMVar(2)\n"
    "  y = model.addMVar(3)\n"
    "  Q = numpy.full((2, 3), 1.0)\n"
    "  model.setMObjective(Q, None, 0.0, x, y, None)";

// This matrix covers linear constraints only. The toarray call in the example builds a dense copy,
// whose size grows with rows times columns.
const char kGetADoc[] =
    "ROUTINE:\n  getA()\n\n"
    "PURPOSE:\n  Retrieve the linear constraint matrix of the model.\n"
    "  NOTE: You need to have 'scipy' installed for this function to work.\n\n"
    "ARGUMENTS:\n  None.\n\n"
    "RETURN VALUE:\n  The matrix as a scipy.sparse matrix in CSR format.\n\n"
    "EXAMPLE:\n  A = model.getA()\n  print(A.toarray())";

// Unlike CSR, the COO format does not support indexing or slicing, so callers convert it first,
// for example with tocsr().
const char kGetQDoc[] =
    "ROUTINE:\n  getQ()\n\n"
    "PURPOSE:\n  Retrieve the quadratic objective matrix of the model.\n"
    "  NOTE: You need to have 'scipy' installed for this function to work.\n\n"
    "ARGUMENTS:\n  None.\n\n"
    "RETURN VALUE:\n  The matrix as a scipy.sparse matrix in COO format.\n\n"
    "EXAMPLE:\n  Q = model.getQ()\n  print(Q.toarray())";

// The returned tuple describes only the left-hand side, without sense or right-hand side. With N =
// 2, the terms x0*x0 + 2*x0*x1 + 3*x1 give Q[0,0] = 1, entries at (0,1) and (1,0) that sum to 2,
// and c = (0, 3) as a column.
const char kGetQCMatricesDoc[] =
    "ROUTINE:\n  getQCMatrices(qc)\n\n"
    "PURPOSE:\n  Extract the quadratic and linear parts of a quadratic constraint as\n"
    "  scipy.sparse matrices.\n"
    "  NOTE: You need to have 'scipy' installed for this function to work.\n\n"
    "ARGUMENTS:\n  qc (QConstr): The quadratic constraint whose terms are being queried.\n\n"
    "RETURN VALUE:\n  A tuple (Q, c): for a model with N variables, Q is an N by N coo_matrix\n"
    "  holding the quadratic part and c an N by 1 csc_matrix holding the linear part, so that\n"
    "  the left-hand side of the constraint reads x' Q x + c' x, with x the vector of all\n"
    "  variables of the model.\n\n"
    "EXAMPLE:\n  Q, c = model.getQCMatrices(qc)";

}  // namespace vov::model
