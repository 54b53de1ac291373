// The label pattern of AIVChina's stage 1, "[A-Z]{2}\d{2,3}", matched here
// when the pattern object is the one that the interpreter's own re.compile
// made for it.
//
// What the match means: re's `match` is anchored at the first character and
// not at the end, so a str matches exactly when its first two characters are
// among the 26 ASCII capitals ([A-Z] of a pattern without IGNORECASE) and its
// next two are decimal digits (`\d` of a str pattern is the engine's Unicode
// digit category, Py_UNICODE_ISDECIMAL); whatever follows is free, and \d{2,3}
// matches whenever two digits do.  Surrogates and every other code point are
// read as the engine reads them, as plain code points.  Only the truth of the
// result is used: a match object is true, None false.
#pragma once

#include "frame/module.h"
#include "frame/ops.h"

#include <cstring>

namespace genomatch {

// A label of the pattern: an exact str, read by code point.
inline bool label_matches(PyObject* s) {
    if (PyUnicode_GET_LENGTH(s) < 4) return false;
    const int kind = PyUnicode_KIND(s);
    const void* data = PyUnicode_DATA(s);
    auto capital = [](Py_UCS4 c) { return c >= 'A' && c <= 'Z'; };
    auto digit = [](Py_UCS4 c) { return c < 128 ? c >= '0' && c <= '9' : Py_UNICODE_ISDECIMAL(c) != 0; };
    return capital(PyUnicode_READ(kind, data, 0)) && capital(PyUnicode_READ(kind, data, 1)) &&
           digit(PyUnicode_READ(kind, data, 2)) && digit(PyUnicode_READ(kind, data, 3));
}

inline frame::Str s_Pattern("Pattern");
inline frame::Str s_re("re");
inline frame::Str s_compile("compile");
inline frame::Str s__compiler("_compiler");

// The interpreter's own re, found when the module loads: the module that
// `import re` bound (the one in sys.modules), its compile function and that
// function's code, the type of compiled patterns, _sre's Pattern, and the
// pattern that re's compiler made then of the label pattern's text.  Held
// for the life of the process, so that no replacement can ever be made at the
// address of one of them.
struct OwnRe {
    PyObject* module = nullptr;
    PyObject* compile = nullptr;
    PyObject* compile_code = nullptr;
    PyTypeObject* pattern_type = nullptr;
    PyObject* reference = nullptr;
};
inline OwnRe own_re;

// Finds own_re once `import re` has bound the name; `text` is the label
// pattern's.  Anything unexpected leaves it empty, and every call then takes
// the pattern's own `match`.  Never fails the load.
inline int capture_own_re(PyObject* text) {
    own_re = OwnRe{};
    auto named = [](PyObject* module, const char* name) {
        const char* n = PyModule_GetName(module);
        if (!n) PyErr_Clear();
        return n && std::strcmp(n, name) == 0;
    };
    using frame::Ref;
    Ref re = Ref::borrow(PyDict_GetItemWithError(frame::module_dict(), s_re.get()));
    if (!re || !PyModule_CheckExact(re.get()) || !named(re.get(), "re")) {
        PyErr_Clear();
        return 0;
    }
    PyObject* modules = PyImport_GetModuleDict();
    Ref in_sys = Ref::borrow(PyDict_CheckExact(modules) ? PyDict_GetItemWithError(modules, s_re.get()) : nullptr);
    PyObject* re_dict = PyModule_GetDict(re.get());
    Ref compile = Ref::borrow(PyDict_GetItemWithError(re_dict, s_compile.get()));
    Ref type = Ref::borrow(compile ? PyDict_GetItemWithError(re_dict, s_Pattern.get()) : nullptr);
    PyTypeObject* t = type && PyType_Check(type.get()) ? reinterpret_cast<PyTypeObject*>(type.get()) : nullptr;
    PyObject* sre = t ? PyType_GetModule(t) : nullptr;
    PyErr_Clear();
    // re.compile a function of re's own; re.Pattern the type that _sre made,
    // which no code can change.
    if (in_sys.get() != re.get() || !compile || !Py_IS_TYPE(compile.get(), &PyFunction_Type) ||
        PyFunction_GET_GLOBALS(compile.get()) != re_dict || !sre || !PyModule_Check(sre) || !named(sre, "_sre") ||
        !PyType_HasFeature(t, Py_TPFLAGS_IMMUTABLETYPE) || std::strcmp(t->tp_name, "re.Pattern") != 0)
        return 0;
    // The program re's compiler makes of the text now (outside re's cache of
    // patterns), to tell it from one that a compiler replaced since makes.
    // (re.compile's code is taken first: the compiler is Python code.)
    Ref compile_code = Ref::borrow(PyFunction_GET_CODE(compile.get()));
    Ref compiler = Ref::borrow(PyDict_GetItemWithError(re_dict, s__compiler.get()));
    Ref make = Ref::borrow(compiler && PyModule_Check(compiler.get())
                               ? PyDict_GetItemWithError(PyModule_GetDict(compiler.get()), s_compile.get())
                               : nullptr);
    Ref reference = Ref::steal(make ? PyObject_CallOneArg(make.get(), text) : nullptr);
    PyErr_Clear();
    if (!reference || Py_TYPE(reference.get()) != t) return 0;
    own_re.reference = reference.release();
    own_re.module = re.release();
    own_re.compile_code = compile_code.release();
    own_re.compile = compile.release();
    own_re.pattern_type = reinterpret_cast<PyTypeObject*>(type.release());
    return 0;
}

// True when `pattern`, the result of calling `compile` as looked up on `re`,
// is what the interpreter's own re.compile made of the label pattern without
// flags: an exact Pattern equal to the one re's compiler made at load -- the
// same text, flags (re.UNICODE alone) and program.  Pattern's comparison is
// _sre's own, of a type no code can change: it runs no code.
inline bool own_pattern(PyObject* re, PyObject* compile, PyObject* pattern) {
    const OwnRe& own = own_re;
    if (!own.module || re != own.module || compile != own.compile ||
        PyFunction_GET_CODE(compile) != own.compile_code || Py_TYPE(pattern) != own.pattern_type)
        return false;
    const int same = PyObject_RichCompareBool(pattern, own.reference, Py_EQ);
    if (same < 0) PyErr_Clear();
    return same == 1;
}

}  // namespace genomatch
