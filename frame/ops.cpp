/*
 * Shared statement-level operations: module-then-built-in name lookup with a NameError that
 * carries the name, method calls through a small fixed argument stack, special-method lookup along
 * a type's MRO, remainder tests, display text and sequence unpacking. With runs the
 * context-manager protocol. Its constructor finds __exit__ and __enter__ on the type, binds them
 * and calls __enter__. Afterwards exactly one of exit_ok or exit_failed should be called, the
 * latter while a failure is the pending exception.
 */
#include "ops.h"

#include "module.h"

#include <vector>

namespace frame {

// Not static: ops.h declares it extern for the for_each_item template.
Str str_items("items");
static Str str_enter("__enter__");
static Str str_exit("__exit__");
static Str str_empty("");
static Str str_name("name");
static Int int_zero(0);

void set_name_error(PyObject* name) {
    PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
    // The traceback's suggestions ("Did you forget to import 'os'?") read the
    // name from the exception; a failure to attach it leaves the NameError as
    // it is.
    PyObject* exc = PyErr_GetRaisedException();
    // If formatting the message itself failed, the pending exception is not a NameError and gets
    // no attribute.
    if (PyErr_GivenExceptionMatches(exc, PyExc_NameError) && PyObject_SetAttr(exc, str_name.get(), name) < 0)
        PyErr_Clear();
    PyErr_SetRaisedException(exc);
}

Ref global(const Str& name, Loc loc) {
    PyObject* v = check_borrowed(PyDict_GetItemWithError(module_dict(), name.get()), loc);
    // A module-level binding shadows a built-in of the same name.
    if (!v) v = check_borrowed(PyDict_GetItemWithError(PyModule_GetDict(builtins_module()), name.get()), loc);
    if (!v) {
        set_name_error(name.get());
        raise(loc);
    }
    return Ref::borrow(v);
}

Ref call_method(PyObject* o, const Str& name, std::initializer_list<PyObject*> args, Loc loc) {
    constexpr size_t kMax = 8;
    // Slot 0 holds `o`, so at most seven arguments fit; eight would need nine slots.
    if (args.size() >= kMax) {
        PyErr_SetString(PyExc_SystemError, "call_method: too many arguments");
        raise(loc);
    }
    PyObject* stack[kMax];
    stack[0] = o;
    size_t n = 1;
    for (PyObject* a : args) stack[n++] = a;
    return take(PyObject_VectorcallMethod(name.get(), stack, n, nullptr), loc);
}

Ref type_lookup(PyTypeObject* type, PyObject* name, Loc loc) {
    Ref mro = Ref::borrow(type->tp_mro);  // a tuple once the type is ready
    // A type that is not yet ready has no MRO and is treated as lacking the name.
    if (!mro) return Ref();
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro.get()); ++i) {
        // Types are searched in MRO order and the first hit wins; for class B(A), B's own __exit__
        // comes before A's.
        Ref dict = take(PyType_GetDict(reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro.get(), i))), loc);
        PyObject* found = check_borrowed(PyDict_GetItemWithError(dict.get(), name), loc);
        if (found) return Ref::borrow(found);
    }
    return Ref();
}

bool divisible(PyObject* i, PyObject* m, Loc loc) {
    Ref rest = take(PyNumber_Remainder(i, m), loc);
    // Compared with ==, so a remainder of any type counts; for example, 0.0 == 0 is true.
    Ref zero = take(PyObject_RichCompare(rest.get(), int_zero.get(), Py_EQ), loc);
    return truth(zero.get(), loc);
}

Ref display_text(PyObject* o, Loc loc) {
    if (PyUnicode_CheckExact(o)) return Ref::borrow(o);
    // Only exact types take the repr; a subclass goes through format, so its __format__ applies.
    if (PyLong_CheckExact(o) || PyFloat_CheckExact(o)) return take(PyObject_Repr(o), loc);
    return take(PyObject_Format(o, str_empty.get()), loc);
}

void unpack(PyObject* o, Py_ssize_t n, Ref* out, Loc loc) {
    auto too_few = [loc](Py_ssize_t got) {
        // %.1s prints nothing for one value and "s" otherwise: "need more than 1 value", "need
        // more than 0 values".
        PyErr_Format(PyExc_ValueError, "need more than %zd value%.1s to unpack", got, got == 1 ? "" : "s");
        raise(loc);
    };
    auto too_many = [n, loc] {
        PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zd)", n);
        raise(loc);
    };
    if (PyTuple_CheckExact(o) || PyList_CheckExact(o)) {
        const Py_ssize_t size = PySequence_Fast_GET_SIZE(o);
        // Too many is reported before too few.
        if (size > n) too_many();
        if (size < n) too_few(size);
        PyObject** items = PySequence_Fast_ITEMS(o);
        for (Py_ssize_t i = 0; i < n; ++i) out[i] = Ref::borrow(items[i]);
        return;
    }
    Ref it = take(PyObject_GetIter(o), loc);
    for (Py_ssize_t i = 0; i < n; ++i)
        if (!next(it.get(), out[i], loc)) too_few(i);
    Ref extra;
    // One pull beyond n is enough to detect extra values; the rest of the iterator is never drawn.
    if (next(it.get(), extra, loc)) too_many();
}

With::With(PyObject* cm, Loc loc) : cm_(Ref::borrow(cm)) {
    PyTypeObject* type = Py_TYPE(cm);
    Ref exit = type_lookup(type, str_exit.get(), loc);
    Ref enter = type_lookup(type, str_enter.get(), loc);
    if (!enter || !exit) {
        PyErr_Format(PyExc_TypeError, "'%.200s' object does not support the context manager protocol%s",
                     type->tp_name, enter ? " (missed __exit__ method)" : "");
        raise(loc);
    }
    // Descriptors are bound as special-method lookup binds them; an object without __get__ is used
    // as it is.
    auto bind = [cm, loc](PyObject* descr) {
        descrgetfunc get = Py_TYPE(descr)->tp_descr_get;
        return get ? take(get(descr, cm, reinterpret_cast<PyObject*>(Py_TYPE(cm))), loc) : Ref::borrow(descr);
    };
    exit_ = bind(exit.get());
    Ref bound_enter = bind(enter.get());
    // If binding either method raises, __enter__ never runs.
    value_ = call(bound_enter.get(), {}, loc);
}

void With::exit_ok(Loc loc) {
    // On success the result of __exit__ is discarded.
    Ref r = call(exit_.get(), {Py_None, Py_None, Py_None}, loc);
}

With::Exit With::exit_failed() {
    PyObject* exc = PyErr_GetRaisedException();
    PyObject* tb = PyException_GetTraceback(exc);
    PyObject* args[3] = {reinterpret_cast<PyObject*>(Py_TYPE(exc)), exc, tb ? tb : Py_None};
    // __exit__ runs, and its result is tested, while the exception is being
    // handled, as in an except block: whatever they raise is chained to it by
    // the interpreter's own rules (no cycle when __exit__ re-raises it).
    PyObject* outer = PyErr_GetHandledException();
    PyErr_SetHandledException(exc);
    PyObject* r = PyObject_Vectorcall(exit_.get(), args, 3, nullptr);
    Py_XDECREF(tb);
    const int swallowed = r ? PyObject_IsTrue(r) : -1;
    Py_XDECREF(r);
    PyErr_SetHandledException(outer);
    Py_XDECREF(outer);
    // The error from __exit__ or its truth test stays pending, and the block's exception is
    // dropped.
    if (swallowed < 0) {
        Py_DECREF(exc);
        return Exit::Raised;
    }
    if (swallowed) {
        Py_DECREF(exc);
        return Exit::Swallowed;
    }
    PyErr_SetRaisedException(exc);
    return Exit::Propagate;
}

}  // namespace frame
