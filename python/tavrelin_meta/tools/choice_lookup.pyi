from typing import Any

from sqlmodel.ext.asyncio.session import AsyncSession as AsyncSession

from tavrelin_core.query.query_request import QueryRequest as QueryRequest
from tavrelin_core.query.query_service import QueryService as QueryService
from tavrelin_core.util.core_util import CoreUtil as CoreUtil
from tavrelin_meta.generate.entity_table.meta_schema import MetaSchema as MetaSchema
from tavrelin_meta.generate.entity_table.sys_enum_field import EnumField as EnumField
from tavrelin_meta.generate.entity_table.sys_enum_field import (
    EnumFieldResponse as EnumFieldResponse,
)
from tavrelin_meta.schema.enum import ChoiceLookupRequest as ChoiceLookupRequest

class ChoiceLookup:
    @classmethod
    async def query_schema(cls, *, schema_name: str, db: AsyncSession) -> list[Any]: ...
    @classmethod
    async def query_field(
        cls, *, db: AsyncSession, schema_name: str, quest_request: ChoiceLookupRequest
    ) -> dict[str, Any]: ...
    @classmethod
    async def _query_field_pid(
        cls, db: AsyncSession, index: int, key_value: str, quest_request: ChoiceLookupRequest, schema: Any
    ) -> Any: ...
    @classmethod
    async def _query_field_no_pid(
        cls, db: AsyncSession, key_length: int, quest_request: ChoiceLookupRequest, schema: Any
    ) -> Any: ...
    @classmethod
    async def _query_field_all(cls, db: AsyncSession, schema: Any) -> Any: ...
    @classmethod
    def _get_query_request_flied(
        cls, meta_schema_id: Any, key_op: str, key_value: Any, enum_pid: Any
    ) -> dict[str, Any]: ...
    @classmethod
    def _get_query_request_schema(cls, meta_schema_id: Any) -> dict[str, Any]: ...
