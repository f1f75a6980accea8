"""``Item``: one article of the shop."""

from typing import Annotated, Any, ClassVar

from sqlmodel import Field, SQLModel

from demo_shop.meta_config import meta_config
from limits import text_bound


class Item(meta_config.RegistryModel, table=True):
    __tablename__ = "demo_item"
    __table_args__: ClassVar[dict[str, Any]] = {"schema": meta_config.SchemaTable}

    id: int | None = Field(default=None, primary_key=True)
    name: str = Field(max_length=100)


class ItemCreate(SQLModel):
    name: Annotated[str, text_bound(100)] = Field(min_length=1)
