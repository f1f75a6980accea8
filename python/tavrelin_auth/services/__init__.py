"""Authentication and permission services used as route dependencies."""
