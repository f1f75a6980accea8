"""Tools over the metadata: the code generator and the enumeration look-ups."""
