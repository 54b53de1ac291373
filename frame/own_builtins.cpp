#include "own_builtins.h"

#include <cstring>

namespace frame {
namespace {

// A function that `module` made from an entry of its own method table named
// `name`, bound to the module itself.  Only the module's own code makes such
// an object: from Python none can be built.
bool from_method_table(PyObject* f, PyObject* module, const char* name) {
    if (!module || !PyModule_Check(module) || !PyCFunction_Check(f) || PyCFunction_GET_SELF(f) != module)
        return false;
    const PyModuleDef* def = PyModule_GetDef(module);  // null, no error, for a module made without one
    if (!def || !def->m_methods) return false;
    const PyMethodDef* made_from = reinterpret_cast<PyCFunctionObject*>(f)->m_ml;
    for (const PyMethodDef* d = def->m_methods; d->ml_name; ++d)
        if (d == made_from) return std::strcmp(d->ml_name, name) == 0;
    return false;
}

}  // namespace

bool is_interpreter_builtin(PyObject* obj, const char* name) {
    if (std::strcmp(name, "range") == 0) return obj == reinterpret_cast<PyObject*>(&PyRange_Type);
    if (std::strcmp(name, "enumerate") == 0) return obj == reinterpret_cast<PyObject*>(&PyEnum_Type);
    if (std::strcmp(name, "open") == 0) {
        // The interpreter binds io.open, the function of its _io module.
        Ref io_name = Ref::steal(PyUnicode_FromString("_io"));
        Ref io = io_name ? Ref::steal(PyImport_GetModule(io_name.get())) : Ref();
        if (!io) PyErr_Clear();
        return from_method_table(obj, io.get(), name);
    }
    // The interpreter's builtins module is the one whose namespace is the
    // interpreter's built-ins dict, whatever `import builtins` gives.
    if (!PyCFunction_Check(obj)) return false;
    PyObject* self = PyCFunction_GET_SELF(obj);
    if (!self || !PyModule_Check(self) || PyModule_GetDict(self) != PyEval_GetBuiltins()) return false;
    return from_method_table(obj, self, name);
}

}  // namespace frame
