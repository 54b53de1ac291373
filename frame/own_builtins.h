// Whether a built-in is the interpreter's own object: the one a native stand-in
// may take the place of.  Anything else bound to the name (a wrapper, a Python
// function, another type) is called as it is.
#pragma once

#include "ref.h"

namespace frame {

// True when `obj` is what the interpreter itself binds to `name` among the
// built-ins: its own type for `range` and `enumerate`, io's own `open`, and
// for the others the function of that name from the method table of the
// interpreter's builtins module.
bool is_interpreter_builtin(PyObject* obj, const char* name);

}  // namespace frame
