"""A feature package that the example host's configuration disables: the loaders pass it by
with a warning and never import it. Set ``enabled = true`` on its entry to mount it."""
