"""Request and response models of the metadata package."""
