"""The shared logger object."""
