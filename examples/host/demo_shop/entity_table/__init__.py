"""Table models of the shop package, mapped in the registry of its settings."""
