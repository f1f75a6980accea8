"""Request-scoped tools: the caller identity (extension module ``caller_identity``) and the
tenant manager that stamps and checks rows by it."""
