"""Tavrelin auth package: the permission-aware router, the policy enforcer and their services."""
