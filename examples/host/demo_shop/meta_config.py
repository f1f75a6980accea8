"""Settings of the shop package, collected at start-up by the settings loader."""

from tavrelin_core import MetaRegistryProfile

# Tables in the "Default" database (schema "shop" where the database knows schemas); routes
# below "/shop", tagged "shop".
meta_config = MetaRegistryProfile(engine_name="Default", schema_name="shop", router_path="shop", router_tags="shop")
