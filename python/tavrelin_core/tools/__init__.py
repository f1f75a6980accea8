"""Request-scoped tools (extension module ``caller_identity``) and the class scanner."""

from tavrelin_core.tools.class_scanner import ClassScanner

__all__ = ["ClassScanner"]
