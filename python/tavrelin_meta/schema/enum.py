"""``ChoiceLookupRequest``: which enumeration fields to look up, and how to key the answer."""

from __future__ import annotations

from pydantic import BaseModel, ConfigDict


class ChoiceLookupRequest(BaseModel):
    # Parent values are texts; a front end may send them as numbers.
    model_config = ConfigDict(coerce_numbers_to_str=True)

    # field names; empty or none: every field of the schema
    key: list[str] | None = None
    # parent value per key (none or "-1": no parent)
    pid: list[str | None] | None = None
    # display name per key, used as the answer's key instead of the field name
    name: list[str] | None = None
