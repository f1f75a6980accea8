"""The permission-aware router (extension module ``guarded_api``) and its data rules."""
