"""Database engines of the named database configurations."""
