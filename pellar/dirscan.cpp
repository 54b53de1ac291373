// pellar.dirscan: class dirscan, a survey of one directory tree -- file counts
// by extension, the complete graph of the extensions, its CLI score and a
// three-line summary.
#include "dirscan_walk.h"
#include "frame/module.h"
#include "frame/ops.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

namespace {

// ---- names and constants -----------------------------------------------------------------

frame::Str s_directory_path("directory_path");
frame::Str s_file_counts("file_counts");
frame::Str s_graph("graph");
frame::Str s_os("os");
frame::Str s_walk("walk");
frame::Str s_path("path");
frame::Str s_splitext("splitext");
frame::Str s_lower("lower");
frame::Str s_Counter("Counter");
frame::Str s_nx("nx");
frame::Str s_Graph("Graph");
frame::Str s_items("items");
frame::Str s_add_node("add_node");
frame::Str s_add_edge("add_edge");
frame::Str s_weight("weight");
frame::Str s_nodes("nodes");
frame::Str s_edges("edges");  // the method of the graph and the key of dummy_data's entries
frame::Str s_estimate_cli("estimate_cli");
frame::Str s_number_of_nodes("number_of_nodes");
frame::Str s_number_of_edges("number_of_edges");
frame::Str s_cli_prefix("Estimated CLI: ");
frame::Str s_counts_label("File Extension Counts:");
frame::Str s_nodes_label("Number of Nodes in Graph:");
frame::Str s_edges_label("Number of Edges in Graph:");
// Names the standard path functions use, for the check below.
frame::Str s_fspath("fspath");
frame::Str s_genericpath("genericpath");
frame::Str s_private_splitext("_splitext");
frame::Str s_isinstance("isinstance");
frame::Str s_bytes("bytes");
// ... and those the walk uses.
frame::Str s_scandir("scandir");
frame::Str s_lstat("lstat");
frame::Str s_join("join");
frame::Str s_islink("islink");
frame::Str s_tuple("tuple");
frame::Str s_stat("stat");
frame::Str s_S_ISLNK("S_ISLNK");

frame::Int k_one(1);
frame::Int k_two(2);

frame::Builtin b_print("print");

frame::Const c_weight_kw([] { return PyTuple_Pack(1, s_weight.get()); });

// ---- extension keys computed in place -----------------------------------------------------
//
// `os.path.splitext(file)[1].lower()` for an exact str or bytes name gives the
// same key when computed here, as long as every object that expression and the
// standard splitext reach is still the one found when the module loaded: our
// `os`, os.path, os.path.splitext and its code, os.fspath, genericpath and its
// _splitext, and the built-ins isinstance and bytes.  Those live in five
// dictionaries (this module's namespace, os, posixpath, genericpath and the
// built-ins); a dictionary watcher marks the check stale on any change to one
// of them, so the look-ups are redone only then.  Code objects and module
// classes can change without touching a dictionary, so they are compared on
// every name.  Anything replaced sends the name through the Python call.

struct Standard {
    bool known = false;
    PyObject* os = nullptr;
    PyObject* posixpath = nullptr;
    PyObject* genericpath = nullptr;
    PyObject* splitext = nullptr;
    PyObject* splitext_code = nullptr;
    PyObject* inner = nullptr;  // genericpath._splitext
    PyObject* inner_code = nullptr;
    PyObject* fspath = nullptr;
    PyObject* isinstance = nullptr;
    PyObject* os_dict = nullptr;
    PyObject* posixpath_dict = nullptr;
    PyObject* genericpath_dict = nullptr;
    PyObject* builtins_dict = nullptr;
    // The walk: os.walk (its code and defaults), os.scandir, os.lstat,
    // os.path.join and os.path.islink (their code), the stat module and its
    // S_ISLNK that islink calls, collections.Counter; names of a file
    // system decoded as UTF-8 with surrogate escapes.
    bool walk_known = false;
    PyObject* walk = nullptr;
    PyObject* walk_code = nullptr;
    PyObject* walk_defaults = nullptr;
    PyObject* scandir = nullptr;
    PyObject* lstat = nullptr;
    PyObject* join = nullptr;
    PyObject* join_code = nullptr;
    PyObject* islink = nullptr;
    PyObject* islink_code = nullptr;
    PyObject* islink_dict = nullptr;  // the namespace islink finds os and stat in
    PyObject* stat_module = nullptr;
    PyObject* s_islnk = nullptr;
    PyObject* counter = nullptr;
    bool utf8_names = false;
} standard;

int watcher_id = -1;
bool stale = true;         // a watched dictionary changed since the last check
bool standard_ok = false;  // result of the last check

int on_dict_event(PyDict_WatchEvent, PyObject*, PyObject*, PyObject*) {
    stale = true;
    return 0;
}

// d[key] is expected (nullptr: key absent).  Never fails: a failed look-up
// is a mismatch.
bool entry_is(PyObject* d, PyObject* key, PyObject* expected) {
    PyObject* v = PyDict_GetItemWithError(d, key);
    if (!v && PyErr_Occurred()) {
        PyErr_Clear();
        return false;
    }
    return v == expected;
}

bool standard_in_place() {
    const Standard& s = standard;
    return entry_is(frame::module_dict(), s_os.get(), s.os) && entry_is(s.os_dict, s_path.get(), s.posixpath) &&
           entry_is(s.os_dict, s_fspath.get(), s.fspath) &&
           entry_is(s.posixpath_dict, s_splitext.get(), s.splitext) &&
           entry_is(s.posixpath_dict, s_os.get(), s.os) &&
           entry_is(s.posixpath_dict, s_genericpath.get(), s.genericpath) &&
           entry_is(s.posixpath_dict, s_isinstance.get(), nullptr) &&
           entry_is(s.posixpath_dict, s_bytes.get(), nullptr) &&
           entry_is(s.genericpath_dict, s_private_splitext.get(), s.inner) &&
           entry_is(s.builtins_dict, s_isinstance.get(), s.isinstance) &&
           entry_is(s.builtins_dict, s_bytes.get(), reinterpret_cast<PyObject*>(&PyBytes_Type));
}

bool walk_in_place() {
    const Standard& s = standard;
    return s.walk_known && entry_is(s.os_dict, s_walk.get(), s.walk) &&
           entry_is(s.os_dict, s_scandir.get(), s.scandir) && entry_is(s.os_dict, s_lstat.get(), s.lstat) &&
           entry_is(s.os_dict, s_isinstance.get(), nullptr) && entry_is(s.os_dict, s_tuple.get(), nullptr) &&
           entry_is(s.posixpath_dict, s_join.get(), s.join) && entry_is(s.posixpath_dict, s_islink.get(), s.islink) &&
           entry_is(s.islink_dict, s_os.get(), s.os) && entry_is(s.islink_dict, s_stat.get(), s.stat_module) &&
           entry_is(s.builtins_dict, s_tuple.get(), reinterpret_cast<PyObject*>(&PyTuple_Type));
}

inline bool standard_splitext() {
    if (!standard.known) return false;
    if (stale) {
        // A look-up may compare against a key of another type, whose __eq__
        // can change a watched dictionary after its entry was checked: a
        // change during the check makes it fail.
        stale = false;
        standard_ok = standard_in_place() && !stale;
        if (watcher_id < 0) stale = true;  // without a watcher every name is checked
    }
    const Standard& s = standard;
    return standard_ok && Py_TYPE(s.os) == &PyModule_Type && Py_TYPE(s.posixpath) == &PyModule_Type &&
           Py_TYPE(s.genericpath) == &PyModule_Type && PyFunction_GET_CODE(s.splitext) == s.splitext_code &&
           PyFunction_GET_CODE(s.inner) == s.inner_code;
}

// The walk may be done here: the names the walk looks up are the standard
// ones (looked up as the walk looks them up, at its start and before each
// folder, so that a look-up runs no code earlier than the walk's own would),
// and so are the objects they lead to.  The names of the counting are checked
// by the counting itself.
bool standard_walk() {
    const Standard& s = standard;
    return s.known && s.walk_known && entry_is(frame::module_dict(), s_os.get(), s.os) &&
           Py_TYPE(s.os) == &PyModule_Type && Py_TYPE(s.posixpath) == &PyModule_Type &&
           Py_TYPE(s.stat_module) == &PyModule_Type && entry_is(s.os_dict, s_path.get(), s.posixpath) &&
           entry_is(s.os_dict, s_fspath.get(), s.fspath) && walk_in_place() &&
           PyFunction_GET_CODE(s.walk) == s.walk_code && PyFunction_GET_DEFAULTS(s.walk) == s.walk_defaults &&
           PyFunction_GET_CODE(s.join) == s.join_code && PyFunction_GET_CODE(s.islink) == s.islink_code &&
           entry_is(PyModule_GetDict(s.stat_module), s_S_ISLNK.get(), s.s_islnk);
}

// Finds what the walk reaches (see Standard), once the splitext objects are
// known.  Anything unexpected leaves `walk_known` false.  Never fails.
void find_walk(Standard& s) {
    using frame::Ref;
    s.walk_known = false;
    auto attr = [](PyObject* o, const char* name) { return o ? Ref::steal(PyObject_GetAttrString(o, name)) : Ref(); };
    Ref walk = attr(s.os, "walk"), scandir = attr(s.os, "scandir"), lstat = attr(s.os, "lstat");
    Ref join = attr(s.posixpath, "join"), islink = attr(s.posixpath, "islink");
    Ref collections = Ref::steal(PyImport_ImportModule("collections"));
    Ref counter = attr(collections.get(), "Counter");
    Ref sys = Ref::steal(PyImport_ImportModule("sys"));
    Ref get_encoding = attr(sys.get(), "getfilesystemencoding");
    Ref get_errors = attr(sys.get(), "getfilesystemencodeerrors");
    Ref encoding = get_encoding ? Ref::steal(PyObject_CallNoArgs(get_encoding.get())) : Ref();
    Ref errors = get_errors ? Ref::steal(PyObject_CallNoArgs(get_errors.get())) : Ref();
    if (!(walk && scandir && lstat && join && islink && counter && encoding && errors)) {
        PyErr_Clear();
        return;
    }
    auto own_function = [&s](PyObject* f, PyObject* globals) {
        return PyFunction_Check(f) && (!globals || PyFunction_GET_GLOBALS(f) == globals) &&
               reinterpret_cast<PyFunctionObject*>(f)->func_builtins == s.builtins_dict;
    };
    if (!(own_function(walk.get(), s.os_dict) && own_function(join.get(), s.posixpath_dict) &&
          own_function(islink.get(), nullptr) && PyCFunction_Check(scandir.get()) && PyCFunction_Check(lstat.get()) &&
          PyType_Check(counter.get()) && PyUnicode_Check(errors.get()) &&
          PyUnicode_CompareWithASCIIString(errors.get(), "surrogateescape") == 0 && PyUnicode_Check(encoding.get())))
        return;
    PyObject* islink_dict = PyFunction_GET_GLOBALS(islink.get());
    if (islink_dict != s.posixpath_dict && islink_dict != s.genericpath_dict) return;
    PyObject* stat_module = PyDict_GetItemWithError(islink_dict, s_stat.get());
    if (!stat_module || !PyModule_CheckExact(stat_module)) {
        PyErr_Clear();
        return;
    }
    PyObject* s_islnk = PyDict_GetItemWithError(PyModule_GetDict(stat_module), s_S_ISLNK.get());
    if (!s_islnk) {
        PyErr_Clear();
        return;
    }
    // Held for the life of the process, as the splitext objects are.
    s.walk = walk.release();
    s.walk_code = Py_NewRef(PyFunction_GET_CODE(s.walk));
    s.walk_defaults = Py_XNewRef(PyFunction_GET_DEFAULTS(s.walk));
    s.scandir = scandir.release();
    s.lstat = lstat.release();
    s.join = join.release();
    s.join_code = Py_NewRef(PyFunction_GET_CODE(s.join));
    s.islink = islink.release();
    s.islink_code = Py_NewRef(PyFunction_GET_CODE(s.islink));
    s.islink_dict = islink_dict;
    s.stat_module = Py_NewRef(stat_module);
    s.s_islnk = Py_NewRef(s_islnk);
    s.counter = counter.release();
    s.utf8_names = PyUnicode_CompareWithASCIIString(encoding.get(), "utf-8") == 0;
    s.walk_known = true;
}

// Finds the standard objects when the module loads, once its imports have run:
// the `os` that the first import statement bound, and what its splitext
// reaches.  Anything unexpected leaves `known` false: every name then takes
// the Python call.  Never fails the load.
PyObject* find_standard() {
    using frame::Ref;
    standard.known = false;
    auto give_up = [] {
        PyErr_Clear();
        return Py_NewRef(Py_None);
    };
    Ref os = Ref::borrow(PyDict_GetItemWithError(frame::module_dict(), s_os.get()));
    if (!os) return give_up();
    Ref held[5];  // os.path, os.fspath, splitext, genericpath, genericpath._splitext
    const std::pair<int, const char*> chain[] = {{-1, "path"}, {-1, "fspath"}, {0, "splitext"},
                                                 {0, "genericpath"}, {3, "_splitext"}};
    for (int i = 0; i < 5; ++i) {
        PyObject* owner = chain[i].first < 0 ? os.get() : held[chain[i].first].get();
        held[i] = Ref::steal(PyObject_GetAttrString(owner, chain[i].second));
        if (!held[i]) return give_up();
    }
    Ref isinstance = Ref::steal(PyObject_GetAttrString(frame::builtins_module(), "isinstance"));
    if (!isinstance) return give_up();
    Standard s;
    s.os = os.get();
    s.posixpath = held[0].get();
    s.fspath = held[1].get();
    s.splitext = held[2].get();
    s.genericpath = held[3].get();
    s.inner = held[4].get();
    s.isinstance = isinstance.get();
    if (!(PyModule_CheckExact(s.os) && PyModule_CheckExact(s.posixpath) && PyModule_CheckExact(s.genericpath) &&
          PyFunction_Check(s.splitext) && PyFunction_Check(s.inner) && PyCFunction_Check(s.fspath)))
        return give_up();
    s.splitext_code = PyFunction_GET_CODE(s.splitext);
    s.inner_code = PyFunction_GET_CODE(s.inner);
    s.os_dict = PyModule_GetDict(s.os);
    s.posixpath_dict = PyModule_GetDict(s.posixpath);
    s.genericpath_dict = PyModule_GetDict(s.genericpath);
    s.builtins_dict = PyModule_GetDict(frame::builtins_module());
    auto named = [](PyObject* module, const char* name) {
        const char* n = PyModule_GetName(module);
        if (!n) PyErr_Clear();
        return n && std::strcmp(n, name) == 0;
    };
    // The functions must be posixpath's and genericpath's own and look their
    // built-ins up in the built-ins module.
    if (!(named(s.posixpath, "posixpath") && named(s.genericpath, "genericpath") &&
          PyFunction_GET_GLOBALS(s.splitext) == s.posixpath_dict &&
          PyFunction_GET_GLOBALS(s.inner) == s.genericpath_dict &&
          reinterpret_cast<PyFunctionObject*>(s.splitext)->func_builtins == s.builtins_dict &&
          reinterpret_cast<PyFunctionObject*>(s.inner)->func_builtins == s.builtins_dict))
        return give_up();
    if (watcher_id < 0) {
        watcher_id = PyDict_AddWatcher(on_dict_event);
        if (watcher_id < 0) PyErr_Clear();
    }
    if (watcher_id >= 0) {
        for (PyObject* d : {frame::module_dict(), s.os_dict, s.posixpath_dict, s.genericpath_dict, s.builtins_dict})
            if (PyDict_Watch(watcher_id, d) < 0) {
                PyErr_Clear();
                PyDict_ClearWatcher(watcher_id);
                PyErr_Clear();
                watcher_id = -1;
                break;
            }
    }
    // Held for the life of the process; the code objects too, so that a
    // replacement can never be made at the address of the original.
    Py_INCREF(s.splitext_code);
    Py_INCREF(s.inner_code);
    os.release();
    isinstance.release();
    for (Ref& r : held) r.release();
    s.known = true;
    find_walk(s);
    standard = s;
    stale = true;
    return Py_NewRef(Py_None);
}

int capture_standard() {
    Py_DECREF(find_standard());
    return 0;
}

// Keys made recently, by their (lower-cased) text: counting a tree makes the
// same few keys over and over.
struct KeySlot {
    PyObject* key = nullptr;
    Py_ssize_t size = 0;
    char text[24];
};
constexpr size_t kSlots = 256;
KeySlot str_keys[kSlots];
KeySlot bytes_keys[kSlots];

inline char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? (char)(c + ('a' - 'A')) : c; }

// The slot for text[0, n) lower-cased in ASCII (null when the text is too
// long for one); `lowered` receives the lower-cased text.
inline KeySlot* slot_for(const char* text, Py_ssize_t n, bool as_bytes, char* lowered) {
    if (n > (Py_ssize_t)sizeof(KeySlot::text)) return nullptr;
    uint32_t h = 2166136261u;
    for (Py_ssize_t i = 0; i < n; ++i) {
        lowered[i] = ascii_lower(text[i]);
        h = (h ^ (unsigned char)lowered[i]) * 16777619u;
    }
    return &(as_bytes ? bytes_keys : str_keys)[(h ^ (h >> 11)) % kSlots];
}

inline bool slot_holds(const KeySlot* slot, const char* lowered, Py_ssize_t n) {
    return slot && slot->key && slot->size == n && std::memcmp(slot->text, lowered, (size_t)n) == 0;
}

// A new reference to the key for text[start, size) lower-cased in ASCII: a
// str (the text is all ASCII) or a bytes object.  Short keys come from the
// slots when they were made before.
PyObject* lowered_key(const char* text, Py_ssize_t start, Py_ssize_t size, bool as_bytes) {
    const Py_ssize_t n = size - start;
    text += start;
    char lowered[sizeof(KeySlot::text)];
    KeySlot* slot = slot_for(text, n, as_bytes, lowered);
    if (slot_holds(slot, lowered, n)) return Py_NewRef(slot->key);
    PyObject* key = as_bytes ? PyBytes_FromStringAndSize(nullptr, n) : PyUnicode_New(n, 127);
    if (!key) return nullptr;
    char* out = as_bytes ? PyBytes_AS_STRING(key) : reinterpret_cast<char*>(PyUnicode_1BYTE_DATA(key));
    for (Py_ssize_t i = 0; i < n; ++i) out[i] = ascii_lower(text[i]);
    if (slot) {
        Py_XSETREF(slot->key, Py_NewRef(key));
        slot->size = n;
        std::memcpy(slot->text, out, (size_t)n);
    }
    return key;
}

// Where the extension of `name` starts (genericpath._splitext with sep "/",
// no altsep, extsep "."): at the last dot, if it lies after the last "/" and
// something other than a dot comes before it in the last component; else at
// `size` (no extension).
template <typename ReadAt>
Py_ssize_t extension_start(Py_ssize_t size, ReadAt at) {
    Py_ssize_t sep = -1, dot = -1;
    for (Py_ssize_t i = size - 1; i >= 0; --i) {
        const Py_UCS4 c = at(i);
        if (c == '/') {
            sep = i;
            break;
        }
        if (c == '.' && dot < 0) dot = i;
    }
    if (dot > sep)
        for (Py_ssize_t i = sep + 1; i < dot; ++i)
            if (at(i) != '.') return dot;
    return size;
}

// The extension key of an exact str or bytes name, with the standard splitext.
frame::Ref native_extension(PyObject* name) {
    if (PyBytes_CheckExact(name)) {
        const char* text = PyBytes_AS_STRING(name);
        const Py_ssize_t size = PyBytes_GET_SIZE(name);
        const Py_ssize_t start = extension_start(size, [text](Py_ssize_t i) { return (Py_UCS4)(unsigned char)text[i]; });
        return frame::take(lowered_key(text, start, size, true));
    }
    const Py_ssize_t size = PyUnicode_GET_LENGTH(name);
    if (PyUnicode_IS_ASCII(name)) {
        const char* text = reinterpret_cast<const char*>(PyUnicode_1BYTE_DATA(name));
        const Py_ssize_t start = extension_start(size, [text](Py_ssize_t i) { return (Py_UCS4)(unsigned char)text[i]; });
        return frame::take(lowered_key(text, start, size, false));
    }
    const int kind = PyUnicode_KIND(name);
    const void* data = PyUnicode_DATA(name);
    const Py_ssize_t start = extension_start(size, [kind, data](Py_ssize_t i) { return PyUnicode_READ(kind, data, i); });
    // Lower-casing beyond ASCII is the str's own.
    frame::Ref ext = frame::take(PyUnicode_Substring(name, start, size));
    if (PyUnicode_IS_ASCII(ext.get())) {
        const char* text = reinterpret_cast<const char*>(PyUnicode_1BYTE_DATA(ext.get()));
        return frame::take(lowered_key(text, 0, PyUnicode_GET_LENGTH(ext.get()), false));
    }
    return frame::call_method(ext.get(), s_lower, {});
}

// ---- counting -----------------------------------------------------------------------------
//
// `counts[ext] += 1` on a dict subclass such as Counter goes through generic
// slots: dict exposes __getitem__ as a method of its own, so a subclass reads
// an item through a method look-up and call, and a subclass that defines
// __delitem__ (Counter does) assigns through its __setitem__ slot wrapper.
// Where the type's __getitem__ (or __setitem__) is dict's own, those calls
// end in dict's item read (or assignment), which is done here directly: the
// look-up, then for a subclass its __missing__ as dict calls it.  The answer
// for the last type seen is kept with the type's version tag, which the
// interpreter renews on any change to the type or its bases.

frame::Str s_getitem("__getitem__");
frame::Str s_setitem("__setitem__");
frame::Str s_missing("__missing__");

PyObject* dict_own(const frame::Str& name) {
    frame::Ref f = frame::type_lookup(&PyDict_Type, name.get());
    if (!f) PyErr_Format(PyExc_SystemError, "dict has no %s", name.text());
    return f.release();
}
frame::Const c_dict_getitem([] { return dict_own(s_getitem); });
frame::Const c_dict_setitem([] { return dict_own(s_setitem); });

struct DictLike {
    const frame::Str& name;
    const frame::Const& own;
    PyTypeObject* type = nullptr;  // borrowed: compared, never used
    unsigned int tag = 0;

    // True when `o[k]` (or `o[k] = v`) is dict's own operation.
    bool operator()(PyObject* o) {
        PyTypeObject* t = Py_TYPE(o);
        if (t == &PyDict_Type) return true;
        if (!PyDict_Check(o)) return false;
        if (t == type && tag != 0 && t->tp_version_tag == tag) return true;
        if (frame::type_lookup(t, name.get()).get() != own.get()) return false;
        type = t;
        tag = t->tp_version_tag;  // 0 when the type has none: looked up again next time
        return true;
    }
};
DictLike reads_as_dict{s_getitem, c_dict_getitem};
DictLike assigns_as_dict{s_setitem, c_dict_setitem};

// dict's `d[key]`, for a dict or a subclass that reads items as dict does.
frame::Ref dict_item(PyObject* d, PyObject* key) {
    PyObject* v = frame::check_borrowed(PyDict_GetItemWithError(d, key));
    if (v) return frame::Ref::borrow(v);
    if (!PyDict_CheckExact(d)) {
        // The type's __missing__, bound as a special method is.
        frame::Ref found = frame::type_lookup(Py_TYPE(d), s_missing.get());
        if (found) {
            descrgetfunc get = Py_TYPE(found.get())->tp_descr_get;
            frame::Ref missing =
                get ? frame::take(get(found.get(), d, reinterpret_cast<PyObject*>(Py_TYPE(d)))) : found;
            return frame::call(missing.get(), {key});
        }
    }
    frame::Ref args = frame::take(PyTuple_Pack(1, key));
    PyErr_SetObject(PyExc_KeyError, args.get());
    frame::raise();
}

// `a != b` tested for truth.  Two exact str or two exact bytes compare by
// their contents; anything else through the interpreter's comparison.
bool differ(PyObject* a, PyObject* b) {
    if (PyUnicode_CheckExact(a) && PyUnicode_CheckExact(b)) {
        if (a == b) return false;
        const Py_ssize_t n = PyUnicode_GET_LENGTH(a);
        if (n != PyUnicode_GET_LENGTH(b) || PyUnicode_KIND(a) != PyUnicode_KIND(b)) return true;
        return std::memcmp(PyUnicode_DATA(a), PyUnicode_DATA(b), (size_t)(n * PyUnicode_KIND(a))) != 0;
    }
    if (PyBytes_CheckExact(a) && PyBytes_CheckExact(b)) {
        if (a == b) return false;
        const Py_ssize_t n = PyBytes_GET_SIZE(a);
        return n != PyBytes_GET_SIZE(b) || std::memcmp(PyBytes_AS_STRING(a), PyBytes_AS_STRING(b), (size_t)n) != 0;
    }
    frame::Ref r = frame::take(PyObject_RichCompare(a, b, Py_NE));
    return frame::truth(r.get());
}

// self.graph.<method>(a[, b], weight=w)
frame::Ref call_with_weight(PyObject* self, const frame::Str& method, PyObject* a, PyObject* b, PyObject* w) {
    frame::Ref graph = frame::getattr(self, s_graph);
    PyObject* stack[4] = {graph.get(), a, b, w};
    size_t positional = 3;
    if (!b) {
        stack[2] = w;
        positional = 2;
    }
    return frame::take(PyObject_VectorcallMethod(method.get(), stack, positional, c_weight_kw.get()));
}

// self.graph.add_edge(a, b, weight=<count / 2>): the method is looked up
// before the weight is computed, as the call expression evaluates them.
frame::Ref add_edge_half(PyObject* self, PyObject* a, PyObject* b, PyObject* count, frame::Ref& shared_half,
                         bool plain_count) {
    frame::Ref graph = frame::getattr(self, s_graph);
    frame::Ref add_edge = frame::getattr(graph.get(), s_add_edge);
    frame::Ref half = shared_half;
    if (!half) {
        half = frame::take(PyNumber_TrueDivide(count, k_two.get()));
        if (plain_count) shared_half = half;
    }
    PyObject* args[3] = {a, b, half.get()};
    return frame::take(PyObject_Vectorcall(add_edge.get(), args, 2, c_weight_kw.get()));
}

// ---- the class ---------------------------------------------------------------------------

constexpr int class_line = __LINE__;  // class dirscan:

constexpr int init_line = __LINE__;
frame::Ref init(PyObject* const* a) {
    PyObject *self = a[0], *directory_path = a[1];
    frame::setattr(self, s_directory_path, directory_path);
    {
        frame::Ref counter_type = frame::global(s_Counter);
        frame::Ref counter = frame::call(counter_type.get(), {});
        frame::setattr(self, s_file_counts, counter.get());
    }
    {
        frame::Ref nx = frame::global(s_nx);
        frame::Ref graph_type = frame::getattr(nx.get(), s_Graph);
        frame::Ref graph = frame::call(graph_type.get(), {});
        frame::setattr(self, s_graph, graph.get());
    }
    return frame::none();
}

// self.file_counts[ext] += 1
void add_one(PyObject* self, PyObject* ext) {
    frame::Ref counts = frame::getattr(self, s_file_counts);
    frame::Ref old = reads_as_dict(counts.get()) ? dict_item(counts.get(), ext)
                                                 : frame::take(PyObject_GetItem(counts.get(), ext));
    frame::Ref sum = frame::take(PyNumber_InPlaceAdd(old.get(), k_one.get()));
    if (assigns_as_dict(counts.get()))
        frame::check(PyDict_SetItem(counts.get(), ext, sum.get()));
    else
        frame::check(PyObject_SetItem(counts.get(), ext, sum.get()));
}

// ext = os.path.splitext(file)[1].lower(); self.file_counts[ext] += 1
void count_file(PyObject* self, PyObject* file) {
    frame::Ref ext;
    if ((PyUnicode_CheckExact(file) || PyBytes_CheckExact(file)) && standard_splitext()) {
        ext = native_extension(file);
    } else {
        frame::Ref os = frame::global(s_os);
        frame::Ref path = frame::getattr(os.get(), s_path);
        frame::Ref splitext = frame::getattr(path.get(), s_splitext);
        frame::Ref parts = frame::call(splitext.get(), {file});
        frame::Ref tail = frame::take(PyObject_GetItem(parts.get(), k_one.get()));
        ext = frame::call_method(tail.get(), s_lower, {});
    }
    add_one(self, ext.get());
}

// count_file for a name as the native walk lists it: raw bytes, which a str
// walk decodes as the interpreter decodes file names.  With UTF-8 names the
// extension starts at the same dot in the bytes as in the decoded text (no
// byte of a multi-byte character or of an escaped byte is a dot), so an ASCII
// extension is made from the bytes alone.
void count_raw(PyObject* self, const char* name, size_t size, bool as_bytes) {
    const Py_ssize_t n = (Py_ssize_t)size;
    if (standard_splitext() && (as_bytes || standard.utf8_names)) {
        const Py_ssize_t start = extension_start(n, [name](Py_ssize_t i) { return (Py_UCS4)(unsigned char)name[i]; });
        bool ascii = true;
        for (Py_ssize_t i = start; i < n && ascii; ++i) ascii = (unsigned char)name[i] < 0x80;
        frame::Ref ext;
        if (as_bytes || ascii) {
            ext = frame::take(lowered_key(name, start, n, as_bytes));
        } else {
            // Lower-casing beyond ASCII is the str's own.
            frame::Ref tail = frame::take(PyUnicode_DecodeFSDefaultAndSize(name + start, n - start));
            ext = frame::call_method(tail.get(), s_lower, {});
        }
        add_one(self, ext.get());
        return;
    }
    frame::Ref file =
        frame::take(as_bytes ? PyBytes_FromStringAndSize(name, n) : PyUnicode_DecodeFSDefaultAndSize(name, n));
    count_file(self, file.get());
}

// ---- counting a folder's files in one go ---------------------------------------------------
//
// Counting a file one by one reads self.file_counts, reads the key's count,
// adds one and stores the sum.  While no Python code can run, the counts of
// a stretch of files can as well be added key by key at the end of it: the
// result is the same and nothing can see the steps between.  That holds for
// a plain instance whose file_counts is an exact Counter with dict's own item
// access, whose keys are all exact str (exact bytes for a bytes walk) and
// whose counts are all exact ints, for files whose keys it holds already and
// that are in the key slots: looking such a key up and adding ints runs no
// Python code.  The conditions are checked at the start of every stretch;
// a stretch ends before a file that fails them (a new key, whose
// __missing__ runs Python code, a key not in the slots, an extension beyond
// ASCII), which is then counted on its own, and every few thousand files
// for a look at pending signals.

// Counts of a stretch by key text (at most kPending keys, in a table twice
// that size), each with its key object (owned; an exact str or bytes, so
// releasing it runs no code).
struct Pending {
    static constexpr size_t kPending = 64, kTable = 128;
    struct Item {
        PyObject* key = nullptr;
        uint32_t hash = 0;
        Py_ssize_t size = 0;
        char text[sizeof(KeySlot::text)];
        size_t n = 0;
    };
    Item table[kTable];
    size_t order[kPending];  // table indices, in the order the keys came
    size_t used = 0;

    ~Pending() { clear(); }
    void clear() {
        for (size_t i = 0; i < used; ++i) Py_CLEAR(table[order[i]].key);
        used = 0;
    }
    // The item for the text, or the free item where it goes.
    Item& find(uint32_t hash, const char* text, Py_ssize_t size) {
        for (size_t i = hash % kTable;; i = (i + 1) % kTable) {
            Item& it = table[i];
            if (!it.key || (it.hash == hash && it.size == size && std::memcmp(it.text, text, (size_t)size) == 0))
                return it;
        }
    }
    void add(Item& it, PyObject* key, uint32_t hash, const char* text, Py_ssize_t size) {
        it.key = key;
        it.hash = hash;
        it.size = size;
        std::memcpy(it.text, text, (size_t)size);
        it.n = 1;
        order[used++] = (size_t)(&it - table);
    }
};

// self.file_counts of a plain instance, read without running any code, when
// it is an exact Counter: a borrowed reference (the instance holds it), or null.
PyObject* exact_counter(PyObject* self) {
    PyTypeObject* t = Py_TYPE(self);
    if (t->tp_getattro != PyObject_GenericGetAttr) return nullptr;
    try {
        if (frame::type_lookup(t, s_file_counts.get())) return nullptr;
    } catch (const frame::PyError&) {
        PyErr_Clear();
        return nullptr;
    }
    frame::Ref counts = frame::Ref::steal(PyObject_GetAttr(self, s_file_counts.get()));
    if (!counts) {
        PyErr_Clear();
        return nullptr;
    }
    return Py_TYPE(counts.get()) == reinterpret_cast<PyTypeObject*>(standard.counter) ? counts.get() : nullptr;
}

// self.file_counts (a borrowed reference, or null) when it meets the
// conditions above.
PyObject* plain_counts(PyObject* self, bool as_bytes) {
    PyObject* c = exact_counter(self);
    if (!c || !reads_as_dict(c) || !assigns_as_dict(c)) return nullptr;
    if (PyDict_GET_SIZE(c) > (Py_ssize_t)Pending::kPending) return nullptr;  // many keys: counted one by one
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    while (PyDict_Next(c, &pos, &k, &v))
        if (!(as_bytes ? PyBytes_CheckExact(k) : PyUnicode_CheckExact(k)) || !PyLong_CheckExact(v)) return nullptr;
    return c;  // the instance holds it
}

// Adds the pending counts to `counts`; all or none.  False (nothing added)
// when an allocation failed.
bool add_pending(PyObject* counts, Pending& pending) {
    frame::Ref sums[Pending::kPending];
    for (size_t i = 0; i < pending.used; ++i) {
        const Pending::Item& it = pending.table[pending.order[i]];
        PyObject* old = PyDict_GetItemWithError(counts, it.key);
        frame::Ref n = frame::Ref::steal(PyLong_FromSize_t(it.n));
        sums[i] = n && old ? frame::Ref::steal(PyNumber_Add(old, n.get())) : frame::Ref();
        if (!sums[i]) {
            PyErr_Clear();
            return false;
        }
    }
    for (size_t i = 0; i < pending.used; ++i)
        frame::check(PyDict_SetItem(counts, pending.table[pending.order[i]].key, sums[i].get()));
    return true;
}

// extension_start for a name as a folder lists it, which holds no "/": the
// last dot, looked for from the end, and then anything but a dot before it.
inline Py_ssize_t name_extension_start(const char* name, Py_ssize_t size) {
    Py_ssize_t dot = size;
    while (dot > 0 && name[dot - 1] != '.') --dot;
    if (dot-- == 0) return size;
    for (Py_ssize_t i = 0; i < dot; ++i)
        if (name[i] != '.') return dot;
    return size;
}

void count_files(PyObject* self, const dirscan_walk::Name* files, size_t n, bool as_bytes) {
    Pending pending;
    size_t i = 0;
    while (i < n) {
        if (PyErr_CheckSignals() < 0) frame::raise();
        const size_t start = i, stop = std::min(n, i + 4096);
        PyObject* counts = (standard_splitext() && (as_bytes || standard.utf8_names)) ? plain_counts(self, as_bytes)
                                                                                      : nullptr;
        if (!counts) {
            for (; i < stop; ++i) count_raw(self, files[i].text, files[i].size, as_bytes);
            continue;
        }
        pending.clear();
        for (; i < stop; ++i) {
            const char* name = files[i].text;
            const Py_ssize_t size = (Py_ssize_t)files[i].size;
            const Py_ssize_t dot = name_extension_start(name, size);
            const Py_ssize_t len = size - dot;
            if (len > (Py_ssize_t)sizeof(KeySlot::text)) break;
            char lowered[sizeof(KeySlot::text)];
            uint32_t hash = 2166136261u;
            bool ascii = true;
            for (Py_ssize_t j = 0; j < len; ++j) {
                lowered[j] = ascii_lower(name[dot + j]);
                ascii &= (unsigned char)lowered[j] < 0x80;
                hash = (hash ^ (unsigned char)lowered[j]) * 16777619u;
            }
            if (!ascii) break;
            Pending::Item& it = pending.find(hash, lowered, len);
            if (it.key) {
                ++it.n;
                continue;
            }
            if (pending.used == Pending::kPending) break;
            // A key new to the stretch: counted here only when counts holds it.
            PyObject* key = lowered_key(name, dot, size, as_bytes);
            const int held = key ? PyDict_Contains(counts, key) : -1;
            if (held <= 0) {
                Py_XDECREF(key);
                if (held < 0) PyErr_Clear();
                break;
            }
            pending.add(it, key, hash, lowered, len);
        }
        if (pending.used && !add_pending(counts, pending)) {
            // Counted one by one instead, up to where an allocation fails.
            pending.clear();
            for (size_t j = start; j < i; ++j) count_raw(self, files[j].text, files[j].size, as_bytes);
        }
        pending.clear();
        if (i < stop) {  // the file that ended the stretch, on its own
            count_raw(self, files[i].text, files[i].size, as_bytes);
            ++i;
        }
    }
}

// for root, dirs, files in <the walk>: one item, its files counted.
void count_item(PyObject* self, PyObject* item) {
    frame::Ref parts[3];  // root, dirs, files
    frame::unpack(item, 3, parts);
    PyObject* files = parts[2].get();
    if (PyList_CheckExact(files)) {
        // A list is read as its iterator reads it: the size is checked
        // before every item, as the counting (or a signal handler) may
        // run Python code.
        static frame::SignalCheck signals;
        for (Py_ssize_t i = 0;; ++i) {
            signals();
            if (i >= PyList_GET_SIZE(files)) break;
            frame::Ref file = frame::Ref::borrow(PyList_GET_ITEM(files, i));
            count_file(self, file.get());
        }
    } else {
        frame::Ref files_it = frame::take(PyObject_GetIter(files));
        frame::Ref file;
        for (;;) {
            if (!frame::next(files_it.get(), file)) break;
            count_file(self, file.get());
        }
    }
}

// The walk may be done natively: the standard walk and path functions, a
// plain instance whose file_counts (read without running any code) is an
// exact Counter.
bool walk_here(PyObject* self, PyObject* walk) {
    return walk == standard.walk && standard_walk() && exact_counter(self);
}

bool walk_still_own() { return standard_walk(); }

constexpr int process_directory_line = __LINE__;
frame::Ref process_directory(PyObject* const* a) {
    PyObject* self = a[0];
    frame::Ref walk_it;
    {
        frame::Ref os = frame::global(s_os);
        frame::Ref walk = frame::getattr(os.get(), s_walk);
        frame::Ref top = frame::getattr(self, s_directory_path);
        if (walk_here(self, walk.get())) {
            const dirscan_walk::Hooks hooks{standard.join, standard.islink, standard.os_dict, standard.builtins_dict,
                                            walk_still_own, count_files, count_item};
            dirscan_walk::walk(self, top.get(), hooks, frame::Loc::current());
            return frame::none();
        }
        frame::Ref walk_result = frame::call(walk.get(), {top.get()});
        walk_it = frame::take(PyObject_GetIter(walk_result.get()));
    }
    frame::Ref item;
    for (;;) {
        if (!frame::next(walk_it.get(), item)) break;
        count_item(self, item.get());
    }
    return frame::none();
}

constexpr int build_graph_line = __LINE__;
frame::Ref build_graph(PyObject* const* a) {
    PyObject* self = a[0];
    frame::Ref pairs;
    {
        frame::Ref counts = frame::getattr(self, s_file_counts);
        frame::Ref items = frame::call_method(counts.get(), s_items, {});
        pairs = frame::take(PyObject_GetIter(items.get()));
    }
    frame::Ref pair, ext_count[2];  // ext, count
    for (;;) {
        if (!frame::next(pairs.get(), pair)) break;
        frame::unpack(pair.get(), 2, ext_count);
        PyObject *ext = ext_count[0].get(), *count = ext_count[1].get();
        call_with_weight(self, s_add_node, ext, nullptr, count);
        frame::Ref others;
        {
            frame::Ref counts = frame::getattr(self, s_file_counts);
            others = frame::take(PyObject_GetIter(counts.get()));
        }
        // Half of an int or float count is the same float for every edge:
        // made at the first edge that needs it.  Any other count is divided
        // afresh for each edge.
        const bool plain_count = PyLong_CheckExact(count) || PyFloat_CheckExact(count);
        frame::Ref shared_half;
        frame::Ref other_ext;
        for (;;) {
            if (!frame::next(others.get(), other_ext)) break;
            if (!differ(ext, other_ext.get())) continue;
            add_edge_half(self, ext, other_ext.get(), count, shared_half, plain_count);
        }
    }
    return frame::none();
}

constexpr int calculate_cli_line = __LINE__;
frame::Ref calculate_cli(PyObject* const* a) {
    PyObject* self = a[0];
    frame::Ref dummy_data = frame::take(PyDict_New());
    frame::Ref nodes_it;
    {
        frame::Ref graph = frame::getattr(self, s_graph);
        frame::Ref nodes = frame::getattr(graph.get(), s_nodes);
        nodes_it = frame::take(PyObject_GetIter(nodes.get()));
    }
    frame::Ref node;
    for (;;) {
        if (!frame::next(nodes_it.get(), node)) break;
        frame::Ref graph = frame::getattr(self, s_graph);
        frame::Ref edges = frame::call_method(graph.get(), s_edges, {node.get()});
        frame::Ref edge_list = frame::take(PySequence_List(edges.get()));
        frame::Ref entry = frame::take(PyDict_New());
        frame::check(PyDict_SetItem(entry.get(), s_edges.get(), edge_list.get()));
        frame::check(PyDict_SetItem(dummy_data.get(), node.get(), entry.get()));
    }
    frame::Ref cli_value;
    {
        frame::Ref estimate = frame::global(s_estimate_cli);
        cli_value = frame::call(estimate.get(), {dummy_data.get()});
    }
    {
        frame::Ref value_text = frame::display_text(cli_value.get());
        frame::Ref text = frame::take(PyUnicode_Concat(s_cli_prefix.get(), value_text.get()));
        frame::call(b_print.get(), {text.get()});
    }
    return frame::none();
}

constexpr int display_summary_line = __LINE__;
frame::Ref display_summary(PyObject* const* a) {
    PyObject* self = a[0];
    {
        frame::Ref counts = frame::getattr(self, s_file_counts);
        frame::Ref plain = frame::call(reinterpret_cast<PyObject*>(&PyDict_Type), {counts.get()});
        frame::call(b_print.get(), {s_counts_label.get(), plain.get()});
    }
    {
        frame::Ref graph = frame::getattr(self, s_graph);
        frame::Ref n = frame::call_method(graph.get(), s_number_of_nodes, {});
        frame::call(b_print.get(), {s_nodes_label.get(), n.get()});
    }
    {
        frame::Ref graph = frame::getattr(self, s_graph);
        frame::Ref n = frame::call_method(graph.get(), s_number_of_edges, {});
        frame::call(b_print.get(), {s_edges_label.get(), n.get()});
    }
    return frame::none();
}

const frame::ModuleInfo info{
    .short_name = "dirscan",
    .full_name = "pellar.dirscan",
    .source_file = "pellar/dirscan",
    .class_name = "dirscan",
    .imports =
        {
            {frame::ImportStmt::Import, "os", nullptr, nullptr, __LINE__},
            {frame::ImportStmt::From, "collections", "Counter", nullptr, __LINE__},
            {frame::ImportStmt::Import, "networkx", nullptr, "nx", __LINE__},
            {frame::ImportStmt::From, "scorekit", "estimate_cli", nullptr, __LINE__},
        },
    .methods =
        {
            {"__init__", {"self", "directory_path"}, {}, init, init_line},
            {"process_directory", {"self"}, {"root", "dirs", "files", "file", "ext"}, process_directory,
             process_directory_line},
            {"build_graph", {"self"}, {"ext", "count", "other_ext"}, build_graph, build_graph_line},
            {"calculate_cli", {"self"}, {"dummy_data", "cli_value", "node"}, calculate_cli, calculate_cli_line},
            {"display_summary", {"self"}, {}, display_summary, display_summary_line},
        },
    .class_line = class_line,
    .test_line = __LINE__,
    .after_imports = capture_standard,
};

}  // namespace

PyMODINIT_FUNC PyInit_dirscan(void) { return frame::module_init(info); }
