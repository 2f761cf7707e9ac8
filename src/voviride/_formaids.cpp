// Placeholder: module _formaids.
#include <Python.h>
static PyModuleDef_Slot slots[] = {{0, nullptr}};
static PyModuleDef def = {PyModuleDef_HEAD_INIT, "voviride._formaids", nullptr, 0, nullptr, slots};
PyMODINIT_FUNC PyInit__formaids() { return PyModuleDef_Init(&def); }
