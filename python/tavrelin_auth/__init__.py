"""Tavrelin auth package: the permission-aware router, the policy enforcer and their services."""

from tavrelin_auth.auth.guarded_api import GuardedApi

__all__ = ["GuardedApi"]
