"""The typed error model (extension module ``fault_types``)."""
