"""A feature package of the example host: a small shop.

Its settings (meta_config.py) bind its tables to the "Default" database and its routers to the
path "/shop" and the tag "shop"; its routers (api/) go through GuardedApi. The host mounts it
with load_router and has its tables checked with load_meta_config, as configured under
[[routers]] in config/app.toml.
"""
