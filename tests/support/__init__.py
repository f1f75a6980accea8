"""Test support code (not a test package of its own)."""
