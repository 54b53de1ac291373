// The walk of process_directory: os.walk(top) with its defaults (top-down,
// errors ignored, links to folders not entered), done here.
//
// A folder whose path is an exact str or bytes is listed by the system calls
// alone, outside the interpreter's lock, as the interpreter's scandir lists
// it: every entry but "." and ".." read before any file is counted, a folder
// for an entry whose is_dir() says so (the entry's type, or a stat of its path
// for a link or an unknown type; a failed stat makes it a file), the whole
// folder skipped when opening or reading it fails.  Its subfolders are then
// joined to its path, last first, and pushed unless lstat of the joined path
// says link, as the walk's stack has them.  Any other folder path, or a
// `scandir` (`isinstance`, `tuple`) that is no longer the interpreter's own,
// takes the walk's own steps through the interpreter's functions.
#include "dirscan_walk.h"

#include "frame/ops.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#if defined(__linux__) && !defined(PELLAR_PORTABLE_WALK)
#define PELLAR_GETDENTS 1
#include <sys/syscall.h>
#endif

namespace dirscan_walk {
namespace {

using frame::Loc;
using frame::Ref;

frame::Str s_scandir("scandir");
frame::Str s_isinstance("isinstance");
frame::Str s_tuple("tuple");
frame::Str s_is_dir("is_dir");
frame::Str s_name("name");

frame::Const c_empty_slice([] {  // top[:0]
    Ref zero = Ref::steal(PyLong_FromLong(0));
    return zero ? PySlice_New(nullptr, zero.get(), nullptr) : nullptr;
});

// ---- one folder, by the system calls ----------------------------------------------------------

struct Entry {
    size_t offset, size;  // of the name in Listing::names
    bool folder;
};

struct Listing {
    std::string names;  // each name followed by a NUL
    std::vector<Entry> entries;
    std::string full;   // scratch: folder path, "/" and a name
    std::vector<size_t> ends;
    std::vector<char> links;
};

enum class Listed { Ok, Unlistable, NoMemory };

// `full` holds a path that ends with "/": append the name for a stat.
bool stat_says_folder(unsigned char type, Listing& l, size_t base, const char* name, size_t size) {
#ifdef DT_DIR
    if (type == DT_DIR) return true;
    if (type != DT_LNK && type != DT_UNKNOWN) return false;
#endif
    l.full.resize(base);
    l.full.append(name, size);
    struct stat st;
#ifdef DT_DIR
    if (type == DT_LNK) return stat(l.full.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
#endif
    if (lstat(l.full.c_str(), &st) != 0) return false;
    if (S_ISLNK(st.st_mode)) return stat(l.full.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    return S_ISDIR(st.st_mode);
}

inline bool dot_or_dotdot(const char* n) { return n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0)); }

// Sets l.full to `path` with a "/" after it unless it ends with one; returns its size.
size_t folder_prefix(Listing& l, const char* path, size_t size) {
    l.full.assign(path, size);
    if (size > 0 && path[size - 1] != '/') l.full.push_back('/');
    return l.full.size();
}

void add(Listing& l, const char* name, size_t size, bool folder) {
    l.entries.push_back({l.names.size(), size, folder});
    l.names.append(name, size + 1);
}

#ifdef PELLAR_GETDENTS
// getdents64 straight into a buffer: no copy into a DIR's own buffer and one
// system call for many entries.
struct linux_dirent64 {
    uint64_t d_ino;
    int64_t d_off;
    unsigned short d_reclen;
    unsigned char d_type;
    char d_name[];
};

Listed read_folder(const char* path, size_t size, Listing& l) {
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return Listed::Unlistable;
    struct Closer {
        int fd;
        ~Closer() { close(fd); }
    } closer{fd};
    alignas(8) char buf[32768];
    const size_t base = folder_prefix(l, path, size);
    for (;;) {
        const long n = syscall(SYS_getdents64, fd, buf, sizeof buf);
        if (n < 0) return Listed::Unlistable;
        if (n == 0) return Listed::Ok;
        for (long at = 0; at < n;) {
            auto* e = reinterpret_cast<linux_dirent64*>(buf + at);
            at += e->d_reclen;
            if (dot_or_dotdot(e->d_name)) continue;
            const size_t len = std::strlen(e->d_name);
            add(l, e->d_name, len, stat_says_folder(e->d_type, l, base, e->d_name, len));
        }
    }
}
#else
Listed read_folder(const char* path, size_t size, Listing& l) {
    DIR* d = opendir(path);
    if (!d) return Listed::Unlistable;
    struct Closer {
        DIR* d;
        ~Closer() { closedir(d); }
    } closer{d};
    const size_t base = folder_prefix(l, path, size);
    for (;;) {
        errno = 0;
        const dirent* e = readdir(d);
        if (!e) return errno ? Listed::Unlistable : Listed::Ok;
        if (dot_or_dotdot(e->d_name)) continue;
        const size_t len = std::strlen(e->d_name);
#ifdef DT_DIR
        const unsigned char type = e->d_type;
#else
        const unsigned char type = 0;
#endif
        add(l, e->d_name, len, stat_says_folder(type, l, base, e->d_name, len));
    }
}
#endif

// Lists the folder at `path` into l (emptied first).  Called without the lock.
Listed list_folder(const char* path, size_t size, Listing& l) noexcept {
    l.names.clear();
    l.entries.clear();
    try {
        return read_folder(path, size, l);
    } catch (const std::bad_alloc&) {
        return Listed::NoMemory;
    }
}

// lstat of every subfolder path l.full[ends[i-1], ends[i]) (NUL-separated):
// links[i] true for a link.  Called without the lock.
void find_links(Listing& l) noexcept {
    size_t start = 0;
    for (size_t i = 0; i < l.ends.size(); ++i) {
        struct stat st;
        l.links[i] = lstat(l.full.c_str() + start, &st) == 0 && S_ISLNK(st.st_mode);
        start = l.ends[i] + 1;
    }
}

// ---- the walk's steps --------------------------------------------------------------------------

struct Walk {
    PyObject* self;
    const Hooks& hooks;
    Loc loc;
    std::vector<Ref> stack;
    Listing listing;
    std::vector<Name> files;

    Walk(PyObject* self_, const Hooks& hooks_, Loc loc_) : self(self_), hooks(hooks_), loc(loc_) {}

    // A name of the walk's code: os's namespace, then the built-ins.
    Ref walk_global(const frame::Str& name) {
        PyObject* v = frame::check_borrowed(PyDict_GetItemWithError(hooks.globals, name.get()), loc);
        if (!v) v = frame::check_borrowed(PyDict_GetItemWithError(hooks.builtins, name.get()), loc);
        if (!v) {
            PyErr_Format(PyExc_NameError, "name '%U' is not defined", name.get());
            frame::raise(loc);
        }
        return Ref::borrow(v);
    }

    void folder(Ref top) {
        if (PyErr_CheckSignals() < 0) frame::raise(loc);
        if ((PyUnicode_CheckExact(top.get()) || PyBytes_CheckExact(top.get())) && hooks.own())
            native(top.get());
        else
            literal(top.get());
    }

    void native(PyObject* top) {
        const bool as_bytes = PyBytes_CheckExact(top);
        // scandir(top): the path encoded as the interpreter encodes file
        // names, then the audit event, then the listing.
        Ref encoded = Ref::borrow(top);
        if (!as_bytes) {
#if PY_VERSION_HEX >= 0x030D0000
            encoded = frame::take(PyUnicode_EncodeFSDefault(top), loc);
#else
            // 3.12 encodes a str path with its own null check ("embedded null byte").
            PyObject* out = nullptr;
            if (!PyUnicode_FSConverter(top, &out)) frame::raise(loc);
            encoded = Ref::steal(out);
#endif
        }
        const char* path = PyBytes_AS_STRING(encoded.get());
        const size_t size = (size_t)PyBytes_GET_SIZE(encoded.get());
        if (std::strlen(path) != size) {
            PyErr_SetString(PyExc_ValueError, "scandir: embedded null character in path");
            frame::raise(loc);
        }
        frame::check(PySys_Audit("os.scandir", "O", top), loc);
        Listed listed;
        Py_BEGIN_ALLOW_THREADS
        listed = list_folder(path, size, listing);
        Py_END_ALLOW_THREADS
        if (listed == Listed::NoMemory) {
            PyErr_NoMemory();
            frame::raise(loc);
        }
        if (listed == Listed::Unlistable) return;
        // The files, in listing order.
        files.clear();
        for (const Entry& e : listing.entries)
            if (!e.folder) files.push_back({listing.names.data() + e.offset, e.size});
        hooks.count_files(self, files.data(), files.size(), as_bytes);
        if (files.size() == listing.entries.size()) return;
        // join(top, name) for each subfolder, last first, and islink of it.
        Listing& l = listing;
        const size_t base = folder_prefix(l, path, size);
        const std::string prefix_bytes = l.full.substr(0, base);
        l.full.clear();
        l.ends.clear();
        for (size_t i = l.entries.size(); i-- > 0;) {
            const Entry& e = l.entries[i];
            if (!e.folder) continue;
            l.full.append(prefix_bytes);
            l.full.append(l.names, e.offset, e.size);
            l.ends.push_back(l.full.size());
            l.full.push_back('\0');
        }
        l.links.assign(l.ends.size(), 0);
        Py_BEGIN_ALLOW_THREADS
        find_links(l);
        Py_END_ALLOW_THREADS
        Ref prefix = Ref::borrow(top);
        if (base != size) {
            Ref sep = frame::take(as_bytes ? PyBytes_FromStringAndSize("/", 1) : PyUnicode_FromStringAndSize("/", 1), loc);
            prefix = frame::take(as_bytes ? PyNumber_Add(top, sep.get()) : PyUnicode_Concat(top, sep.get()), loc);
        }
        size_t k = 0;
        for (size_t i = l.entries.size(); i-- > 0;) {
            const Entry& e = l.entries[i];
            if (!e.folder) continue;
            if (l.links[k++]) continue;
            const char* name = l.names.data() + e.offset;
            Ref child;
            if (as_bytes) {
                Ref n = frame::take(PyBytes_FromStringAndSize(name, (Py_ssize_t)e.size), loc);
                child = frame::take(PyNumber_Add(prefix.get(), n.get()), loc);
            } else {
                Ref n = frame::take(PyUnicode_DecodeFSDefaultAndSize(name, (Py_ssize_t)e.size), loc);
                child = frame::take(PyUnicode_Concat(prefix.get(), n.get()), loc);
            }
            stack.push_back(std::move(child));
        }
    }

    // `except OSError`: true (and the exception cleared) when it is one.
    static bool os_error() {
        if (!PyErr_ExceptionMatches(PyExc_OSError)) return false;
        PyErr_Clear();
        return true;
    }

    // One entry: is_dir() (an OSError makes it a file), then its name appended.
    void sort_entry(PyObject* entry, PyObject* dirs, PyObject* nondirs) {
        bool is_dir = false;
        Ref r = Ref::steal(PyObject_CallMethodNoArgs(entry, s_is_dir.get()));
        if (r)
            is_dir = frame::truth(r.get(), loc);
        else if (!os_error())
            frame::raise(loc);
        Ref name = frame::getattr(entry, s_name, loc);
        frame::check(PyList_Append(is_dir ? dirs : nondirs, name.get()), loc);
    }

    // The walk's own steps for one item of its stack.
    void literal(PyObject* top) {
        {
            Ref isinstance = walk_global(s_isinstance);
            Ref tuple = walk_global(s_tuple);
            Ref is_tuple = frame::call(isinstance.get(), {top, tuple.get()}, loc);
            if (frame::truth(is_tuple.get(), loc)) {
                hooks.count_item(self, top);
                return;
            }
        }
        Ref dirs = frame::take(PyList_New(0), loc), nondirs = frame::take(PyList_New(0), loc);
        Ref scandir = walk_global(s_scandir);
#if PY_VERSION_HEX >= 0x030E0000
        // try: with scandir(top) as entries: for entry in entries: ...
        // except OSError: continue
        try {
            Ref it = frame::call(scandir.get(), {top}, loc);
            frame::with_block(
                it.get(),
                [&](PyObject* entries) {
                    Ref iter = frame::take(PyObject_GetIter(entries), loc);
                    Ref entry;
                    while (frame::next(iter.get(), entry, loc)) sort_entry(entry.get(), dirs.get(), nondirs.get());
                },
                loc);
        } catch (const frame::PyError&) {
            if (!os_error()) throw;
            return;
        }
#else
        Ref it = Ref::steal(PyObject_Vectorcall(scandir.get(), &top, 1, nullptr));
        if (!it) {
            if (os_error()) return;
            frame::raise(loc);
        }
        bool skipped = false;
        frame::with_block(
            it.get(),
            [&](PyObject*) {
                for (;;) {  // next(scandir_it); StopIteration ends, OSError skips the folder
                    iternextfunc next = Py_TYPE(it.get())->tp_iternext;
                    if (!next) {
                        PyErr_Format(PyExc_TypeError, "'%.200s' object is not an iterator", Py_TYPE(it.get())->tp_name);
                        frame::raise(loc);
                    }
                    Ref entry = Ref::steal(next(it.get()));
                    if (!entry) {
                        if (!PyErr_Occurred()) break;
                        if (PyErr_ExceptionMatches(PyExc_StopIteration)) {
                            PyErr_Clear();
                            break;
                        }
                        if (os_error()) {
                            skipped = true;
                            break;
                        }
                        frame::raise(loc);
                    }
                    sort_entry(entry.get(), dirs.get(), nondirs.get());
                }
            },
            loc);
        if (skipped) return;
#endif
        {
            Ref item = frame::take(PyTuple_Pack(3, top, dirs.get(), nondirs.get()), loc);
            hooks.count_item(self, item.get());
        }
        // Subfolders, last first.
#if PY_VERSION_HEX >= 0x030F0000
        if (!frame::truth(dirs.get(), loc)) return;
        Ref empty = frame::take(PyObject_GetItem(top, c_empty_slice.get()), loc);
        Ref prefix = frame::call(hooks.join, {top, empty.get()}, loc);
#endif
        for (Py_ssize_t i = PyList_GET_SIZE(dirs.get()); i-- > 0;) {
            if (i >= PyList_GET_SIZE(dirs.get())) continue;
            Ref name = Ref::borrow(PyList_GET_ITEM(dirs.get(), i));
#if PY_VERSION_HEX >= 0x030F0000
            Ref new_path = frame::take(PyNumber_Add(prefix.get(), name.get()), loc);
#else
            Ref new_path = frame::call(hooks.join, {top, name.get()}, loc);
#endif
            Ref link = frame::call(hooks.islink, {new_path.get()}, loc);
            if (!frame::truth(link.get(), loc)) stack.push_back(std::move(new_path));
        }
    }
};

}  // namespace

void walk(PyObject* self, PyObject* top, const Hooks& hooks, Loc loc) {
    frame::check(PySys_Audit("os.walk", "OOOO", top, Py_True, Py_None, Py_False), loc);
    Walk w{self, hooks, loc};
    w.stack.push_back(frame::take(PyOS_FSPath(top), loc));
    while (!w.stack.empty()) {
        Ref top_of_stack = std::move(w.stack.back());
        w.stack.pop_back();
        w.folder(std::move(top_of_stack));
    }
}

}  // namespace dirscan_walk
