// Placeholder: module _tensorkit.
#include <Python.h>
static PyModuleDef_Slot slots[] = {{0, nullptr}};
static PyModuleDef def = {PyModuleDef_HEAD_INIT, "voviride._tensorkit", nullptr, 0, nullptr, slots};
PyMODINIT_FUNC PyInit__tensorkit() { return PyModuleDef_Init(&def); }
