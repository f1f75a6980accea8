"""Generic request-handler services (extension module ``model_listing``)."""
