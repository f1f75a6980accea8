// The bridge between C++20 and the host interpreter, shared by every extension module of the
// project. Header-only: each module compiles its own copy and links against no other module.
// README.md beside this file: its protocols, the rules for bodies, how to add a module.
//
//   compat.hpp        the C-API calls of CPython 3.13 that 3.12 lacks
//   errors.hpp        errors across the boundary
//   calls.hpp         interned names; attribute and item access, containment, calls
//   text.hpp          format() and `+` of texts, as the host does them
//   args.hpp          parameters, argument binding with CPython's rules and wording, Args
//   coro.hpp          C++ coroutines (Coro, AsyncGen) and the promise that runs them
//   coro_object.hpp   the Python coroutine object of a Coro
//   async_gen.hpp     the Python async generator object of an AsyncGen
//   function.hpp      a function's definition, and the function-like object made from it
//   classes.hpp       classes made through their base's metaclass, with their methods
//   context.hpp       `with` and `async with` through the context's own methods
//   module.hpp        the module namespace, read at the moment of use; logging
//   traceback.hpp     traceback entries naming the C++ function an error left
//
// Each header compiles on its own (the build checks it when it builds the test modules).
#pragma once

#include "args.hpp"
#include "async_gen.hpp"
#include "calls.hpp"
#include "classes.hpp"
#include "compat.hpp"
#include "context.hpp"
#include "coro.hpp"
#include "coro_object.hpp"
#include "errors.hpp"
#include "function.hpp"
#include "module.hpp"
#include "text.hpp"
#include "traceback.hpp"
