"""``Item``: one article of the shop."""

from sqlmodel import Field, SQLModel

from demo_shop.meta_config import meta_config
from limits import bounded_text


class Item(meta_config.RegistryModel, table=True):
    __tablename__ = "demo_item"
    __table_args__ = {"schema": meta_config.SchemaTable}

    id: int | None = Field(default=None, primary_key=True)
    name: str = Field(max_length=100)


class ItemCreate(SQLModel):
    name: bounded_text(100) = Field(min_length=1)
