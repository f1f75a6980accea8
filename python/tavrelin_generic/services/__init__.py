"""Generic request-handler services."""
