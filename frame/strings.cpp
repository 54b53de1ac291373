/*
 * Each Str, Int, Const and Builtin handle adds itself to a per-kind list when it is constructed.
 * The load steps then walk those lists and fill in each handle's object, and release clears them
 * all again. Strings are made first because each Builtin holds its name as a Str, and
 * resolve_builtins looks the name up by that object.
 */
#include "strings.h"

#include "ops.h"
#include "own_builtins.h"

#include <cstring>
#include <vector>

namespace frame {
namespace {

// Function-local statics: safe to use from other translation units' static
// initialisers, and one set per extension module (the library is linked into
// each with hidden visibility).
std::vector<Str*>& strings() {
    static std::vector<Str*> v;
    return v;
}
std::vector<Int*>& ints() {
    static std::vector<Int*> v;
    return v;
}
std::vector<Const*>& consts() {
    static std::vector<Const*> v;
    return v;
}
std::vector<Builtin*>& builtins() {
    static std::vector<Builtin*> v;
    return v;
}
std::vector<PyObject*>& load_strings() {
    static std::vector<PyObject*> v;
    return v;
}

bool is_identifier(const char* s) {
    if (!*s) return false;
    for (const char* c = s; *c; ++c) {
        const bool alpha = (*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z') || *c == '_';
        const bool digit = *c >= '0' && *c <= '9';
        // A digit passes only after the first character, so "2x" is decoded rather than interned,
        // as is any text with a non-ASCII byte.
        if (!alpha && !(digit && c != s)) return false;
    }
    return true;
}

// Identifiers are interned; other literals are decoded.  Both are hashed now
// so that no call has to.
PyObject* make_str(const char* text) {
    PyObject* s = is_identifier(text) ? PyUnicode_InternFromString(text)
                                      : PyUnicode_DecodeUTF8(text, (Py_ssize_t)std::strlen(text), "strict");
    // A failed hash drops the string, so the caller gets null with the error set.
    if (s && PyObject_Hash(s) == -1) Py_CLEAR(s);
    return s;
}

}  // namespace

Str::Str(const char* text) : text_(text) { strings().push_back(this); }
Int::Int(long value) : value_(value) { ints().push_back(this); }
Const::Const(std::function<PyObject*()> make) : make_(std::move(make)) { consts().push_back(this); }
Builtin::Builtin(const char* name) : name_(name) { builtins().push_back(this); }

bool Builtin::own(PyObject* obj, const char* name) {
    // The first handle with both the same object and the same name decides; an object this module
    // never resolved gives false.
    for (const Builtin* b : builtins())
        if (b->obj_ == obj && std::strcmp(b->name_.text(), name) == 0) return b->own_;
    return false;
}

int Tables::make_strings() {
    for (Str* s : strings()) {
        s->obj_ = make_str(s->text_);
        // Stops at the first failure and leaves later handles null; release clears whatever was
        // made.
        if (!s->obj_) return -1;
    }
    return 0;
}

int Tables::make_ints() {
    for (Int* i : ints()) {
        i->obj_ = PyLong_FromLong(i->value_);
        if (!i->obj_) return -1;
    }
    return 0;
}

int Tables::resolve_builtins(PyObject* builtins_module) {
    for (Builtin* b : builtins()) {
        b->obj_ = PyObject_GetAttr(builtins_module, b->name_.get());
        if (!b->obj_) {
            // A missing attribute is reported through set_name_error instead of as AttributeError;
            // any other error stays as raised.
            if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
                PyErr_Clear();
                set_name_error(b->name_.get());
            }
            return -1;
        }
        b->own_ = is_interpreter_builtin(b->obj_, b->name_.text());
    }
    return 0;
}

int Tables::make_consts() {
    for (Const* c : consts()) {
        c->obj_ = c->make_();
        if (!c->obj_) return -1;
    }
    return 0;
}

void Tables::release() {
    for (Builtin* b : builtins()) {
        Py_CLEAR(b->obj_);
        // Reset so that own() stays false until the next resolve.
        b->own_ = false;
    }
    for (Const* c : consts()) Py_CLEAR(c->obj_);
    for (Int* i : ints()) Py_CLEAR(i->obj_);
    for (Str* s : strings()) Py_CLEAR(s->obj_);
    for (PyObject*& s : load_strings()) Py_CLEAR(s);
    // Unlike the handle lists, this list holds owned objects made at load, so it is emptied.
    load_strings().clear();
}

PyObject* intern_at_load(const char* text) {
    PyObject* s = make_str(text);
    if (s) load_strings().push_back(s);
    return s;
}

}  // namespace frame
