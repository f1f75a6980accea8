"""Models of the metadata that code is generated from."""
