"""Routers of the shop package (GuardedApi instances, found by the router loader)."""
