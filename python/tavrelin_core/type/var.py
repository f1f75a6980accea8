"""Type variables of the data services; declared types only, nothing is checked against them."""

from __future__ import annotations

from typing import TypeVar

from pydantic import BaseModel
from sqlmodel import SQLModel

# A table model (the rows the services add, load and delete).
SQLModelDB = TypeVar("SQLModelDB", bound=SQLModel)
# The data of a new row.
SQLModelCreate = TypeVar("SQLModelCreate", bound=BaseModel)
# The changes for an existing row.
SQLModelUpdate = TypeVar("SQLModelUpdate", bound=BaseModel)
# The model a row is converted into for a response.
SQLModelResponse = TypeVar("SQLModelResponse", bound=BaseModel)
