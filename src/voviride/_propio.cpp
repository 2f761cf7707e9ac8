// Placeholder: module _propio.
#include <Python.h>
static PyModuleDef_Slot slots[] = {{0, nullptr}};
static PyModuleDef def = {PyModuleDef_HEAD_INIT, "voviride._propio", nullptr, 0, nullptr, slots};
PyMODINIT_FUNC PyInit__propio() { return PyModuleDef_Init(&def); }
