// Placeholder: module _helpers.
#include <Python.h>
static PyModuleDef_Slot slots[] = {{0, nullptr}};
static PyModuleDef def = {PyModuleDef_HEAD_INIT, "voviride._helpers", nullptr, 0, nullptr, slots};
PyMODINIT_FUNC PyInit__helpers() { return PyModuleDef_Init(&def); }
