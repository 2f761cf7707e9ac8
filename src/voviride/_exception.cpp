// Placeholder: module _exception.
#include <Python.h>
static PyModuleDef_Slot slots[] = {{0, nullptr}};
static PyModuleDef def = {PyModuleDef_HEAD_INIT, "voviride._exception", nullptr, 0, nullptr, slots};
PyMODINIT_FUNC PyInit__exception() { return PyModuleDef_Init(&def); }
