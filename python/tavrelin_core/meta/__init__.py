"""Metadata settings of the metadata packages (extension module ``registry_profile``)."""
