// The walk of process_directory done here: what `os.walk(top)` yields with its
// defaults, folder by folder, without a DirEntry or a list per folder, and
// with the system calls made outside the interpreter's lock.
#pragma once

#include "frame/ref.h"

#include <cstddef>

namespace dirscan_walk {

// What the walk needs from the module: the functions the walk captured at its
// start, and the counting of one folder's files.
// A file name as a folder listed it: raw bytes.
struct Name {
    const char* text;
    size_t size;
};

struct Hooks {
    PyObject* join;    // os.path.join, for a folder path other than an exact str or bytes
    PyObject* islink;  // os.path.islink, the same
    PyObject* globals;   // os's namespace, where the walk's code finds its names
    PyObject* builtins;  // then the built-ins'
    // True while `scandir`, `isinstance` and `tuple` as the walk finds them
    // are still the interpreter's own: checked before each folder.
    bool (*own)();
    // Counts the files of one folder, in listing order, by their names as
    // the folder listed them: raw bytes, decoded for a str walk as the
    // interpreter decodes file names.
    void (*count_files)(PyObject* self, const Name* files, size_t n, bool as_bytes);
    // Counts the files of one item the walk yields (root, dirs, files).
    void (*count_item)(PyObject* self, PyObject* item);
};

// sys.audit("os.walk", top, True, None, False), then the walk of fspath(top).
// A folder that cannot be listed is skipped; any other failure throws
// frame::PyError (reported at `loc` when it arises in the walk itself).
void walk(PyObject* self, PyObject* top, const Hooks& hooks, frame::Loc loc);

}  // namespace dirscan_walk
