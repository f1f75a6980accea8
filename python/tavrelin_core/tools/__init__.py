"""Request-scoped tools (extension module ``caller_identity``)."""
