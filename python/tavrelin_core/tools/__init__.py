"""Request-scoped tools: the caller identity (extension module ``caller_identity``) and the
tenant manager that stamps and checks rows by it; the class scanner of the router loader."""

from tavrelin_core.tools.class_scanner import ClassScanner

__all__ = ["ClassScanner"]
