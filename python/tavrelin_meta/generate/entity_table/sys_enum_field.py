"""Enumeration fields of a metadata schema and their values.

A field (``EnumField``) belongs to one schema and offers values (``EnumValues``). A value may
name the value of another field as its parent (``enum_pid``), which is how cascades (province,
then city) are kept. Inactive fields and values are hidden from look-ups; disabled values are
shown but cannot be chosen.
"""

# No postponed annotations here: SQLModel reads the relationship annotations as objects.

from sqlmodel import Field, Relationship, SQLModel


class EnumFieldBase(SQLModel):
    meta_schema_id: int = Field(foreign_key="meta_schema.meta_schema_id", index=True)
    field_name: str = Field(index=True)
    field_label: str | None = None
    is_active: bool = True


class EnumField(EnumFieldBase, table=True):
    __tablename__ = "sys_enum_field"

    enum_field_id: int | None = Field(default=None, primary_key=True)
    enum_values: list["EnumValues"] = Relationship(back_populates="enum_field")


class EnumValues(SQLModel, table=True):
    __tablename__ = "sys_enum_values"

    enum_values_id: int | None = Field(default=None, primary_key=True)
    enum_field_id: int = Field(foreign_key="sys_enum_field.enum_field_id", index=True)
    enum_label: str
    enum_value: str
    enum_disabled: bool = False
    # the enum_value of the parent value, for cascades; none at the top
    enum_pid: str | None = Field(default=None, index=True)
    is_active: bool = True
    enum_field: EnumField | None = Relationship(back_populates="enum_values")


class EnumFieldResponse(EnumFieldBase):
    enum_field_id: int
