"""Tavrelin start-up wiring: ``router.load_router`` mounts the routers of the enabled packages,
``meta.load_meta_config`` checks their metadata settings against the database (``checker``)."""
