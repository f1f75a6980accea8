"""Calls that mypy --strict must report, each on its own line (never run, never collected): the
test lists the errors it expects by line."""

from __future__ import annotations

from sqlmodel import Field, SQLModel
from sqlmodel.ext.asyncio.session import AsyncSession

from tavrelin_auth import GuardedApi
from tavrelin_core import MetaRegistryProfile, ServiceError
from tavrelin_core.services.record_crud import RecordCrud


async def read(db: AsyncSession, model: type[SQLModel]) -> None:
    await RecordCrud.read(db, "7", model_class=model)


error = ServiceError("the message is keyword-only")

# misspelt keywords of the web framework, and a request method given to a route that fixes its own
router = GuardedApi(auth_role="admin", prefx="/api")
by_get = router.get("/items", respons_model=dict)
by_post = router.post("/items", methods=["PUT"])
by_route = router.api_route("/items", methods=["GET"], summray="items")

# a table of a settings object's registry is a typed model, not an unknown base
settings = MetaRegistryProfile(engine_name="Default", schema_name="shop", router_path="shop", router_tags="shop")


class Shelf(settings.RegistryModel, table=True):
    id: int | None = Field(default=None, primary_key=True)
    label: str


shelf = Shelf(lable="tea")
