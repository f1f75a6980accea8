"""Table models of the "Auth" database: policy rules and users."""
