"""Type variables shared by the services' declared types."""
