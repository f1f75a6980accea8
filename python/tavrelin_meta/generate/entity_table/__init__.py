"""Table models of the metadata database."""
