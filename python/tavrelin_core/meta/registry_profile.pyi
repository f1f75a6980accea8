from typing import Any

from sqlalchemy.orm import registry as registry
from sqlmodel import SQLModel as SQLModel

from tavrelin_core.engine.database_engine import DatabaseEngine as DatabaseEngine
from tavrelin_core.logger.logging_ import logging as logging

class MetaRegistryProfile:
    Registry: registry
    RegistryModel: type[SQLModel]
    EngineName: Any
    RouterTags: list[Any] | None
    RouterPath: Any
    SchemaName: Any
    SchemaTable: str | None
    SchemaForeignKey: str
    AuthRole: Any
    _router_list: dict[Any, Any]
    def __init__(
        self, *, engine_name: Any, schema_name: Any, router_path: Any, router_tags: Any, auth_role: Any = None
    ) -> None: ...
    def _get_table_schema(self) -> str | None: ...
    def _get_foreign_schema(self) -> str: ...
    def add_router_path(self, router_path: Any, table_or_view_name: Any) -> None: ...
    def get_router_path(self, router_path: Any) -> Any: ...
    def remove_router_path(self, router_path: Any) -> None: ...
    def clear_router_paths(self) -> None: ...
