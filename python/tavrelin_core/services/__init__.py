"""Data services of the core package (extension module ``record_crud``)."""
