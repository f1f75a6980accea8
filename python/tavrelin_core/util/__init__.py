"""Project paths and small helpers."""
