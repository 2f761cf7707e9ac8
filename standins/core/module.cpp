// Placeholder: module _core.
#include <Python.h>
static PyModuleDef_Slot slots[] = {{0, nullptr}};
static PyModuleDef def = {PyModuleDef_HEAD_INIT, "voviride._core", nullptr, 0, nullptr, slots};
PyMODINIT_FUNC PyInit__core() { return PyModuleDef_Init(&def); }
