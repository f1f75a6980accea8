"""Reading rows of a table model from a query description."""
