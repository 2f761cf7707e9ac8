// Placeholder: module _util.
#include <Python.h>
static PyModuleDef_Slot slots[] = {{0, nullptr}};
static PyModuleDef def = {PyModuleDef_HEAD_INIT, "voviride._util", nullptr, 0, nullptr, slots};
PyMODINIT_FUNC PyInit__util() { return PyModuleDef_Init(&def); }
