"""A small app on the installed library: a guarded route and a RecordCrud route."""

from collections.abc import AsyncIterator
from contextlib import asynccontextmanager

from fastapi import Depends, FastAPI, Request
from fastapi.responses import JSONResponse
from sqlmodel import Field, SQLModel
from sqlmodel.ext.asyncio.session import AsyncSession

from tavrelin_auth import GuardedApi
from tavrelin_auth.engine.policy_keeper import PermissionEngine
from tavrelin_auth.entity_table.t_auth_user import AuthUser, hash_token
from tavrelin_core import AsyncSessionService, DatabaseEngine, MetaRegistryProfile
from tavrelin_core.exception.fault_types import TavrelinException
from tavrelin_core.services.record_crud import RecordCrud

settings = MetaRegistryProfile(engine_name="Default", schema_name="library", router_path="books", router_tags="books")


class Book(settings.RegistryModel, table=True):
    id: int | None = Field(default=None, primary_key=True)
    title: str


books = GuardedApi(default_role="librarian", auth_role="librarian", auth_obj="book", mete_config=settings)


@books.post("", auth_act="write")  # a librarian who may write "book"; the router keeps all three
async def add_book(book: Book, db: AsyncSession = Depends(books.get_async_session)) -> Book:
    added = await RecordCrud.create(db, model_class=Book, create_model=book)
    await db.commit()
    return added


@books.get("/{book_id}", auth=False)  # open to anyone: no login, no checks
async def read_book(book_id: int, db: AsyncSession = Depends(books.get_async_session)) -> Book:
    return await RecordCrud.read(db, book_id, model_class=Book)


@asynccontextmanager
async def lifespan(app: FastAPI) -> AsyncIterator[None]:
    keeper = PermissionEngine()  # reads config/casbin/model.conf
    await keeper.check_table()  # rebuild_auth_rule = true: creates the policy table, or empties it
    for name, metadata in (("Default", settings.Registry.metadata), ("Auth", SQLModel.metadata)):
        async with DatabaseEngine().get_async_engine(name).begin() as connection:
            await connection.run_sync(metadata.create_all)
    await keeper.get_async_enforcer().add_policy("librarian", "book", "write")
    await keeper.get_async_enforcer().add_role_for_user("ann", "librarian")
    async with AsyncSessionService().get_session("Auth") as session:
        await session.merge(AuthUser(id=1, username="ann", name="ann", token_hash=hash_token("ann-token")))
        await session.commit()
    yield
    await DatabaseEngine.dispose_all()


async def typed_error(request: Request, exc: Exception) -> JSONResponse:
    assert isinstance(exc, TavrelinException)
    return JSONResponse({"code": exc.code, "message": exc.message, "errors": exc.errors}, exc.code)


app = FastAPI(lifespan=lifespan)
app.add_exception_handler(TavrelinException, typed_error)
app.include_router(books)
