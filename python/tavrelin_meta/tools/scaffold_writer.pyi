import json as json
import os
from typing import Any, Literal

import black as black
import jinja2 as jinja2
from sqlmodel.ext.asyncio.session import AsyncSession as AsyncSession

from tavrelin_core.util.core_util import CoreUtil as _CoreUtil
from tavrelin_meta.generate.entity_table.meta_table import MetaTable as MetaTable
from tavrelin_meta.generate.entity_table.meta_view import MetaView as MetaView
from tavrelin_meta.tools.meta_convert import MetaConverter as MetaConverter
from tavrelin_meta.tools.meta_query import MetaQuery as MetaQuery
from tavrelin_meta.tools.template_clazz import TemplateClazz as TemplateClazz
from tavrelin_meta.tools.template_clazz import TemplateColumn as TemplateColumn

# a host may put a CoreUtil of its own here (another template folder or output base)
CoreUtil: type[_CoreUtil]

class ScaffoldWriter:
    _db: AsyncSession | None
    _env: jinja2.Environment
    def __init__(self, db: AsyncSession | None = None) -> None: ...
    @classmethod
    def format_column(cls, column: TemplateColumn) -> str: ...
    async def render_schema(self, schema_name: str) -> None: ...
    async def render_view(self, schema_name: str, view_name: str, files: list[str]) -> dict[str, str]: ...
    def _save_template_config(self, model: Any) -> None: ...
    async def render_table(self, schema_name: str, table_name: str, files: list[str]) -> dict[str, str]: ...
    async def _save_template(
        self,
        file_type: str,
        result_model: Any,
        schema_name: str,
        file_name: str,
        tmpl_content: str,
        meta_type: Literal["table", "view"],
    ) -> None: ...
    async def _save_template_file(
        self, content: str, output_path: str, child_path: str, schema_name: str, file_name: str, file_suffix: str
    ) -> None: ...
    @staticmethod
    def comment_vue_file(file_path: str | os.PathLike[str]) -> None: ...
    async def _save_package_init_file(self, save_path: str | os.PathLike[str], schema_name: str) -> None: ...
    async def _render_template(self, schema_model: Any, template_name: str, is_view: Any = True) -> str: ...
    @staticmethod
    def _get_template_clazz(database_model: Any, is_view: Any) -> TemplateClazz: ...
