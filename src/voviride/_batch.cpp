// Placeholder: module _batch.
#include <Python.h>
static PyModuleDef_Slot slots[] = {{0, nullptr}};
static PyModuleDef def = {PyModuleDef_HEAD_INIT, "voviride._batch", nullptr, 0, nullptr, slots};
PyMODINIT_FUNC PyInit__batch() { return PyModuleDef_Init(&def); }
