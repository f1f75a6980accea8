"""Run by the interpreter of a fresh environment into which only the built wheel was installed,
outside the checkout: generates a small schema with the shipped templates and serves one
guarded route. Prints what it saw as one JSON object for the test to compare.

The project root (TAVRELIN_ROOT) and the configuration file (TAVRELIN_CONFIG) come from the
environment; the output base is the folder above the root.
"""

from __future__ import annotations

import asyncio
import json
import sys
from pathlib import Path

from fastapi import FastAPI, Request
from fastapi.responses import JSONResponse
from sqlmodel import SQLModel
from sqlmodel.ext.asyncio.session import AsyncSession

import tavrelin_core
from tavrelin_auth import GuardedApi
from tavrelin_auth.services.auth_service import AuthService
from tavrelin_core import CoreUtil, DatabaseEngine
from tavrelin_core.exception.fault_types import PermError, TavrelinException
from tavrelin_meta.generate.entity_table.meta_column import MetaColumn
from tavrelin_meta.generate.entity_table.meta_schema import MetaSchema
from tavrelin_meta.generate.entity_table.meta_table import MetaTable
from tavrelin_meta.generate.entity_table.meta_view import MetaView
from tavrelin_meta.tools.scaffold_writer import ScaffoldWriter

sys.path.insert(0, str(Path(__file__).parent))  # run isolated (-I): the helper beside this script
from asgi_client import call


async def generate() -> list[str]:
    engine = DatabaseEngine().get_async_engine("Default")
    async with engine.begin() as connection:
        await connection.run_sync(SQLModel.metadata.create_all)
    async with AsyncSession(engine, expire_on_commit=False) as db:
        schema = MetaSchema(schema_name="shop", router_name="shop", router_tags="商店")
        columns = [
            MetaColumn(column_name="item_id", data_type="int", primary_key=True, sort=1),
            MetaColumn(column_name="name", data_type="str", length=50, comment="名称", sort=2),
        ]
        view_columns = [MetaColumn(column_name="name", data_type="str", comment="名称", sort=1)]
        db.add_all(
            [
                MetaTable(table_name="item", MetaSchema=schema, MetaColumns=columns),
                MetaView(view_name="item_view", MetaSchema=schema, MetaColumns=view_columns),
            ]
        )
        await db.commit()
        await ScaffoldWriter(db).render_schema("shop")
    await DatabaseEngine.dispose_all()
    base = CoreUtil.get_root_path().parent
    return sorted(str(path.relative_to(base)) for path in base.glob("*end/**/*") if path.is_file())


class Viewer:
    name = username = "viewer"


class Permissions:
    async def has_role(self, name: str, role: str) -> bool:
        return True

    def has_permission(self, username: str, obj: str, act: str) -> bool:
        if act != "read":
            raise PermError(f"无权访问: 没有 {obj} 的 {act} 权限")
        return True


def guarded_app() -> FastAPI:
    items = GuardedApi(default_role="admin", auth_role="admin", auth_obj="items", prefix="/api")

    @items.get("/items/{item_id}", auth_act="read")
    async def read_item(item_id: int) -> dict[str, int]:
        return {"item": item_id}

    @items.put("/items/{item_id}", auth_act="write")
    async def write_item(item_id: int) -> dict[str, int]:
        return {"item": item_id}

    async def render(request: Request, exc: Exception) -> JSONResponse:
        assert isinstance(exc, TavrelinException)
        return JSONResponse(status_code=exc.code, content={"message": exc.message})

    app = FastAPI()
    app.add_exception_handler(TavrelinException, render)
    app.include_router(items)
    app.dependency_overrides[AuthService.get_current_user] = lambda: Viewer
    app.dependency_overrides[AuthService.get_permission] = Permissions
    return app


async def main() -> None:
    written = await generate()
    app = guarded_app()
    report = {
        "library": str(Path(tavrelin_core.__file__).parents[1]),
        "checkout_on_path": any(Path(entry, "pyproject.toml").exists() for entry in sys.path if entry),
        "written": written,
        "allowed": await call(app, "GET", "/api/items/7"),
        "refused": await call(app, "PUT", "/api/items/7"),
    }
    print(json.dumps(report, ensure_ascii=False))


if __name__ == "__main__":
    asyncio.run(main())
