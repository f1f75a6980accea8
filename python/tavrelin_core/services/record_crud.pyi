from typing import Any, overload

from pydantic import BaseModel
from sqlmodel.ext.asyncio.session import AsyncSession as AsyncSession

from tavrelin_core.exception.fault_types import (
    DataNotFoundException as DataNotFoundException,
)
from tavrelin_core.tools.tenant_manager import TenantManager as TenantManager
from tavrelin_core.type.var import SQLModelCreate as SQLModelCreate
from tavrelin_core.type.var import SQLModelDB as SQLModelDB
from tavrelin_core.type.var import SQLModelResponse as SQLModelResponse
from tavrelin_core.type.var import SQLModelUpdate as SQLModelUpdate

class RecordCrud:
    @classmethod
    def db_insert(
        cls, db: AsyncSession, *, model_class: type[SQLModelDB], create_model: BaseModel | dict[str, Any]
    ) -> SQLModelDB: ...
    @overload
    @classmethod
    async def create(
        cls,
        db: AsyncSession,
        *,
        model_class: type[SQLModelDB],
        create_model: BaseModel | dict[str, Any],
        response_class: None = None,
    ) -> SQLModelDB: ...
    @overload
    @classmethod
    async def create(
        cls,
        db: AsyncSession,
        *,
        model_class: type[SQLModelDB],
        create_model: BaseModel | dict[str, Any],
        response_class: type[SQLModelResponse],
    ) -> SQLModelResponse: ...
    @classmethod
    async def db_get(cls, db: AsyncSession, primary_id: int, *, model_class: type[SQLModelDB]) -> SQLModelDB | None: ...
    @overload
    @classmethod
    async def read(
        cls, db: AsyncSession, primary_id: int, *, model_class: type[SQLModelDB], response_class: None = None
    ) -> SQLModelDB: ...
    @overload
    @classmethod
    async def read(
        cls, db: AsyncSession, primary_id: int, *, model_class: type[SQLModelDB], response_class: type[SQLModelResponse]
    ) -> SQLModelResponse: ...
    @classmethod
    async def db_update(
        cls,
        db: AsyncSession,
        primary_id: int,
        *,
        model_class: type[SQLModelDB],
        update_model: BaseModel | dict[str, Any],
    ) -> SQLModelDB | None: ...
    @overload
    @classmethod
    async def update(
        cls,
        db: AsyncSession,
        primary_id: int,
        *,
        model_class: type[SQLModelDB],
        update_model: BaseModel | dict[str, Any],
        response_class: None = None,
    ) -> SQLModelDB: ...
    @overload
    @classmethod
    async def update(
        cls,
        db: AsyncSession,
        primary_id: int,
        *,
        model_class: type[SQLModelDB],
        update_model: BaseModel | dict[str, Any],
        response_class: type[SQLModelResponse],
    ) -> SQLModelResponse: ...
    @classmethod
    def _raise_data_not_found_exception(cls, primary_id: int, model_class: type[Any], message: str) -> None: ...
    @classmethod
    async def db_delete(cls, db: AsyncSession, primary_id: int, *, model_class: type[Any]) -> bool: ...
    @classmethod
    async def delete(cls, db: AsyncSession, primary_id: int, *, model_class: type[Any]) -> bool: ...
    @classmethod
    def get_primary_key_name(cls, model_class: type[Any]) -> str | list[str] | None: ...
    @staticmethod
    def reset_schema(db: AsyncSession, model_class: type[Any]) -> None: ...
