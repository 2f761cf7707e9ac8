// Placeholder: module _model.
#include <Python.h>
static PyModuleDef_Slot slots[] = {{0, nullptr}};
static PyModuleDef def = {PyModuleDef_HEAD_INIT, "voviride._model", nullptr, 0, nullptr, slots};
PyMODINIT_FUNC PyInit__model() { return PyModuleDef_Init(&def); }
