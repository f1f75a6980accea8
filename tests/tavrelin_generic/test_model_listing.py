"""Request payloads to lists of validated models."""

import pytest
from pydantic import BaseModel, ValidationError

from tavrelin_generic.services.model_listing import ModelListing


class Item(BaseModel):
    name: str
    qty: int = 0


class Recorder:
    """A model class that records what model_validate receives."""

    seen = []

    @classmethod
    def model_validate(cls, value):
        cls.seen.append(value)
        return ("validated", value)


class Items(list):
    pass


@pytest.fixture
def recorder():
    Recorder.seen = []
    return Recorder


def test_format_mapping_is_one_class_attribute_in_order():
    assert list(ModelListing.format_mapping.items()) == [("tree", "树型"), ("list", "列表"), ("page", "分页")]
    assert ModelListing().format_mapping is ModelListing.format_mapping


@pytest.mark.parametrize(
    ("payload", "calls"),
    [
        ([], []),
        ([{"a": 1}, {"b": 2}], [{"a": 1}, {"b": 2}]),
        (Items([{"a": 1}, {"b": 2}]), [{"a": 1}, {"b": 2}]),
        ({"a": 1}, [{"a": 1}]),
        (({"a": 1}, {"b": 2}), [({"a": 1}, {"b": 2})]),
        (None, [None]),
        ({1, 2}, [{1, 2}]),
    ],
)
def test_lists_are_taken_item_by_item_and_anything_else_whole(recorder, payload, calls):
    result = ModelListing.get_model_list(payload, recorder)
    assert recorder.seen == calls
    assert result == [("validated", value) for value in calls]
    assert type(result) is list and result is not payload


def test_real_models_on_class_and_instance():
    payload = [{"name": "a", "qty": 2}, Item(name="b")]
    models = ModelListing().get_model_list(request_models=payload, model_class=Item)
    assert models == [Item(name="a", qty=2), Item(name="b")]
    assert payload == [{"name": "a", "qty": 2}, Item(name="b")]
    assert ModelListing.get_model_list({"name": "c"}, Item) == [Item(name="c")]


def test_validation_error_passes_unchanged():
    with pytest.raises(ValidationError):
        ModelListing.get_model_list([{"name": "a"}, {"qty": 1}], Item)


@pytest.mark.parametrize(
    ("args", "message"),
    [
        ((), r"get_model_list\(\) missing 2 required positional arguments: 'request_models' and 'model_class'"),
        (([], Item, 1), r"get_model_list\(\) takes 2 positional arguments but 3 were given"),
    ],
)
def test_argument_errors(args, message):
    with pytest.raises(TypeError, match=message):
        ModelListing.get_model_list(*args)
