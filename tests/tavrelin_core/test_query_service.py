"""Reading rows from query descriptions, on SQLite and PostgreSQL."""

import asyncio

import pytest
from pydantic import ValidationError
from sqlalchemy import text
from sqlalchemy.exc import MultipleResultsFound
from sqlmodel import Field, Relationship, SQLModel
from sqlmodel.ext.asyncio.session import AsyncSession

from support.sessions import run_in_session
from tavrelin_core import QueryRequest, QueryService


class QsTeam(SQLModel, table=True):
    __tablename__ = "qs_team"

    team_id: int | None = Field(default=None, primary_key=True)
    name: str
    city: str | None = None
    members: list["QsMember"] = Relationship(back_populates="team")


class QsMember(SQLModel, table=True):
    __tablename__ = "qs_member"

    member_id: int | None = Field(default=None, primary_key=True)
    team_id: int = Field(foreign_key="qs_team.team_id")
    name: str
    active: bool = True
    team: QsTeam | None = Relationship(back_populates="members")


class QsTeamResponse(SQLModel):
    team_id: int
    name: str


TEAMS = {
    ("red", "hz"): [("ann", True), ("bob", False), ("cy", True)],
    ("blue", None): [],
    ("green", "nb"): [("dee", True)],
}


@pytest.fixture
def run(async_engine):
    async def prepare():
        async with async_engine.begin() as connection:
            await connection.run_sync(SQLModel.metadata.create_all, tables=[QsTeam.__table__, QsMember.__table__])
        async with AsyncSession(async_engine) as db:
            for (name, city), members in TEAMS.items():
                team = QsTeam(name=name, city=city)
                db.add(team)
                await db.flush()
                db.add_all(QsMember(team_id=team.team_id, name=member, active=active) for member, active in members)
            await db.commit()

    asyncio.run(prepare())

    return lambda action: run_in_session(async_engine, action)


def query(run, **description):
    request = QueryRequest(**description)
    return run(
        lambda db: QueryService.query(db, query_request=request, model_class=QsTeam, response_class=QsTeamResponse)
    )


@pytest.mark.parametrize(
    ("description", "rows"),
    [
        (
            {"fields": ["name as team, city"]},
            [{"team": "red", "city": "hz"}, {"team": "blue", "city": None}, {"team": "green", "city": "nb"}],
        ),
        ({"fields": ["name"], "filter": [{"field": "city", "op": "=", "val": None}]}, [{"name": "blue"}]),
        (
            {"fields": ["name"], "filter": [{"field": "name", "op": "in", "val": ["green", "red", "x"]}]},
            [{"name": "red"}, {"name": "green"}],
        ),
        ({"fields": ["name"], "filter": [{"field": "name", "op": "in", "val": []}]}, []),
        ({"fields": ["name"], "size": 2}, [{"name": "red"}, {"name": "blue"}]),
        (
            {
                "fields": ["name AS team", "members.name as member"],
                "relation": ["members"],
                "filter_relation": [{"field": "members.active", "op": "=", "val": True}],
            },
            [{"team": "red", "member": "ann"}, {"team": "red", "member": "cy"}, {"team": "green", "member": "dee"}],
        ),
        # values are data: text that looks like SQL matches nothing and changes nothing
        ({"fields": ["name"], "filter": [{"field": "name", "op": "=", "val": "red' OR '1'='1"}]}, []),
    ],
)
def test_list(run, description, rows):
    assert query(run, **description) == rows


def test_list_of_whole_rows_uses_the_response_class(run):
    rows = query(run, filter=[{"field": "city", "op": "=", "val": "hz"}])
    assert rows == [QsTeamResponse(team_id=1, name="red")] and type(rows[0]) is QsTeamResponse


def test_tree_nests_the_related_rows_under_children(run):
    tree = query(
        run,
        fields=["name as label", "QsMember.name as label, QsMember.active"],
        relation=["QsMember"],
        filter_relation=[{"field": "QsMember.name", "op": "in", "val": ["ann", "bob", "dee"]}],
        format="tree",
        size=2,
    )
    assert tree == [
        {
            "label": "red",
            "tag": "QsTeam",
            "children": [
                {"label": "ann", "active": True, "tag": "QsMember"},
                {"label": "bob", "active": False, "tag": "QsMember"},
            ],
        },
        {"label": "blue", "tag": "QsTeam"},
    ]


def test_query_columns_one(run):
    def one(condition, model=QsTeam):
        return run(lambda db: QueryService.query_columns_one(db=db, model_class=model, condition=condition))

    assert one({"field": "name", "op": "=", "val": "green"}).team_id == 3
    assert one({"field": "name", "op": "=", "val": "green' OR '1'='1"}) is None
    with pytest.raises(MultipleResultsFound):
        one({"field": "active", "op": "=", "val": True}, QsMember)
    with pytest.raises(ValueError, match="QsTeam has no column 'nam'"):
        one({"field": "nam", "op": "=", "val": "green"})


@pytest.mark.parametrize(
    ("description", "message"),
    [
        ({"fields": ["nope"]}, "QsTeam has no column 'nope'"),
        ({"fields": ["name; drop table qs_team"]}, "cannot read the select item"),
        ({"fields": ["count(*) as n"]}, "cannot read the select item"),
        ({"fields": ["QsMember.name"]}, "is not a column of the followed relation"),
        ({"fields": ["QsMember.nope"], "relation": ["members"]}, "is not a column of the followed relation"),
        ({"fields": ["QsMember.nope"], "relation": ["QsMember"]}, "QsMember has no column 'nope'"),
        ({"fields": ["name, city as name"]}, "more than one value named 'name'"),
        ({"relation": ["nope"]}, "QsTeam has no relation 'nope'"),
        ({"relation": ["members", "members"]}, "at most one relation"),
        ({"filter": [{"field": "qs_team.name", "op": "=", "val": 1}]}, "is not a column of QsTeam"),
        ({"filter": [{"field": "name = name or 1", "op": "=", "val": 1}]}, "has no column"),
        ({"filter_relation": [{"field": "QsMember.active", "op": "=", "val": True}]}, "followed relation"),
        ({"filter": [{"field": "name", "op": "=", "val": text("1 = 1")}]}, "not an SQL expression"),
    ],
)
def test_names_that_do_not_resolve_are_refused(run, description, message):
    with pytest.raises(ValueError, match=message):
        query(run, **description)
    assert len(query(run, fields=["name"])) == 3


@pytest.mark.parametrize(
    "description",
    [
        {"filter": [{"field": "name", "op": "like", "val": "r%"}]},
        {"filter": [{"field": "name", "op": "in", "val": "red"}]},
        {"filter": [{"field": "name", "op": "="}]},
        {"filter": [{"field": "name", "op": "=", "val": 1, "raw": "1=1"}]},
        {"format": "csv"},
        {"size": 0},
        {"order_by": "name"},
    ],
)
def test_malformed_descriptions_are_refused(description):
    with pytest.raises(ValidationError):
        QueryRequest(**description)


def test_a_table_model_is_required(run):
    request = QueryRequest(fields=["name"])
    with pytest.raises(TypeError, match="is not a table model"):
        run(lambda db: QueryService.query(db, query_request=request, model_class=QsTeamResponse))
