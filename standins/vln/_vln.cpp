// Placeholder: module _vln.
#include <Python.h>
static PyModuleDef_Slot slots[] = {{0, nullptr}};
static PyModuleDef def = {PyModuleDef_HEAD_INIT, "voviride._vln", nullptr, 0, nullptr, slots};
PyMODINIT_FUNC PyInit__vln() { return PyModuleDef_Init(&def); }
