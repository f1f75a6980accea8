// The bridge between C++20 and the host interpreter, shared by every extension module of the
// project. Header-only: each module compiles its own copy and links against no other module.
// README.md beside this file: its protocols, the rules for bodies, how to add a module.
//
//   errors.hpp    errors across the boundary
//   calls.hpp     interned names, attribute access, vectorcall helpers
//   text.hpp      format() and `+` of texts, as the host does them
//   args.hpp      parameter lists and argument binding with CPython's rules and wording
//   coro.hpp      C++ coroutines as Python coroutines and async generators
//   function.hpp  function-like objects that inspect and FastAPI take for Python functions
//   classes.hpp   classes made through their base's metaclass
//   context.hpp   `with` and `async with` through the context's own methods
//   module.hpp    the module namespace, read at the moment of use
//   traceback.hpp traceback entries naming the C++ function an error left
#pragma once

#include "args.hpp"
#include "calls.hpp"
#include "classes.hpp"
#include "context.hpp"
#include "coro.hpp"
#include "errors.hpp"
#include "function.hpp"
#include "module.hpp"
#include "text.hpp"
#include "traceback.hpp"
