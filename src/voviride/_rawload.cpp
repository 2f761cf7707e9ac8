// Placeholder: module _rawload.
#include <Python.h>
static PyModuleDef_Slot slots[] = {{0, nullptr}};
static PyModuleDef def = {PyModuleDef_HEAD_INIT, "voviride._rawload", nullptr, 0, nullptr, slots};
PyMODINIT_FUNC PyInit__rawload() { return PyModuleDef_Init(&def); }
