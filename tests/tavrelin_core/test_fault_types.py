"""The typed errors, through the host's eyes: classes, messages, details and argument errors."""

import inspect

import pytest

from tavrelin_core.exception.fault_types import (
    AuthError,
    DataNotFoundException,
    PermError,
    ServiceError,
    TavrelinException,
    ValidError,
)

SUBCLASSES = [ValidError, AuthError, PermError, ServiceError, DataNotFoundException]


def test_class_tree_and_documentation():
    assert TavrelinException.__bases__ == (Exception,)
    for cls in SUBCLASSES:
        assert cls.__bases__ == (TavrelinException,)
        assert cls.__module__ == "tavrelin_core.exception.fault_types"
        # the constructor is the only method of each class
        assert [k for k, v in vars(cls).items() if callable(v)] == ["__init__"]
    docs = {cls: cls.__doc__ for cls in [TavrelinException, *SUBCLASSES]}
    assert docs == {
        TavrelinException: None,
        ValidError: None,
        AuthError: None,
        PermError: " 自定义 权限异常 ",
        ServiceError: " 自定义 服务异常 ",
        DataNotFoundException: "自定义项目未找到异常",
    }


def test_base_exception_behaves_like_a_host_exception():
    e = TavrelinException(code=400, message="bad")
    assert (e.code, e.message, e.errors, e.args, str(e)) == (400, "bad", None, ("bad",), "bad")
    with pytest.raises(TavrelinException) as caught:
        raise ServiceError(message="down")
    assert isinstance(caught.value, Exception) and caught.value.code == 500


@pytest.mark.parametrize(
    "kwargs, detail",
    [
        ({}, None),
        ({"errors": "kept"}, "kept"),
        ({"fields": "name"}, {"field": "name"}),
        ({"fields": "name", "errors": "too long"}, {"field": "name", "message": "too long"}),
        (
            {"fields": ["a", "b"], "errors": ["x", "y"]},
            [{"field": "a", "message": "x"}, {"field": "b", "message": "y"}],
        ),
        ({"fields": ["a", "b"], "errors": "x"}, {"field": ["a", "b"], "message": "x"}),
        ({"fields": ["a", "b"]}, {"field": ["a", "b"]}),
        ({"fields": ["a"], "errors": "x"}, [{"field": "a", "message": "x"}]),
        ({"fields": ["a"]}, [{"field": "a", "message": ""}]),
        ({"fields": ["a", "b"], "errors": ["1", "2", "3"]}, {"field": ["a", "b"], "message": ["1", "2", "3"]}),
        ({"fields": ["a"], "errors": [None]}, [{"field": "a", "message": None}]),
    ],
)
def test_valid_error_detail(kwargs, detail):
    e = ValidError(**kwargs)
    assert (e.code, e.message, e.errors) == (422, "验证失败", detail)


def test_valid_error_message_and_unpairable_messages():
    assert ValidError(message="").message == "验证失败"
    assert ValidError(message="nope").message == "nope"
    with pytest.raises(TypeError, match=r"^Expected str, got int$"):
        ValidError(fields=["a"], errors=[3])


def test_fixed_codes_and_messages():
    assert (AuthError("").code, AuthError("").message) == (401, "非法访问，未登录或授权过期")
    assert AuthError("who", {"k": 1}).errors == {"k": 1}
    assert (PermError("").code, PermError("").message) == (403, "")
    assert PermError(message="no", errors=[1]).errors == [1]
    s = ServiceError(message="down")
    assert (s.code, s.errors, str(s)) == (500, None, "down")


def test_data_not_found_detail():
    e = DataNotFoundException()
    assert (e.code, e.message) == (404, "数据未找到")
    assert list(e.errors.items()) == [("model_class", None), ("primary_field", None), ("primary_id", None)]
    e = DataNotFoundException(message="gone", model_class="Order", primary_id=7, primary_field=["a", "b"])
    assert e.errors == {"model_class": "Order", "primary_field": ["a", "b"], "primary_id": 7}


class _Text(str):
    pass


def interpreter_wording(function, **kwargs):
    """What the running interpreter says when a `def` with `function`'s signature is called with
    these keywords (3.13 adds a "Did you mean" suggestion, 3.12 does not)."""
    namespace = {}
    exec(f"def twin{inspect.signature(function)}: pass", namespace)  # noqa: S102
    try:
        namespace["twin"](None, **kwargs)
    except TypeError as e:
        return str(e).removeprefix("twin() ")
    raise AssertionError("the call was accepted")


@pytest.mark.parametrize(
    "make, text",
    [
        (
            lambda: TavrelinException(code=True, message="m"),
            "TavrelinException.__init__() argument 'code' must be int, not bool",
        ),
        (lambda: TavrelinException(code=1, message=_Text("m")), "argument 'message' must be str, not _Text"),
        (
            lambda: TavrelinException(code=1),
            "TavrelinException.__init__() missing 1 required keyword-only argument: 'message'",
        ),
        (lambda: TavrelinException(), "missing 2 required keyword-only arguments: 'code' and 'message'"),
        (
            lambda: TavrelinException(400, "m"),
            "TavrelinException.__init__() takes 1 positional argument but 3 were given",
        ),
        (lambda: ValidError(message=1), "ValidError.__init__() argument 'message' must be str or None, not int"),
        (lambda: ValidError("m"), "ValidError.__init__() takes 1 positional argument but 2 were given"),
        (lambda: AuthError(None), "AuthError.__init__() argument 'message' must be str, not None"),
        (lambda: AuthError(), "AuthError.__init__() missing 1 required positional argument: 'message'"),
        (
            lambda: PermError("a", None, 3),
            "PermError.__init__() takes from 2 to 3 positional arguments but 4 were given",
        ),
        (lambda: ServiceError("m"), "ServiceError.__init__() takes 1 positional argument but 2 were given"),
        (lambda: ServiceError(), "ServiceError.__init__() missing 1 required keyword-only argument: 'message'"),
        (lambda: DataNotFoundException(message=None), "argument 'message' must be str, not None"),
        (lambda: DataNotFoundException(model_class=1), "argument 'model_class' must be str or None, not int"),
        (lambda: DataNotFoundException(primary_id=True), "argument 'primary_id' must be int or None, not bool"),
        (lambda: DataNotFoundException(primary_id="7"), "argument 'primary_id' must be int or None, not str"),
        (lambda: DataNotFoundException(mesage="x"), interpreter_wording(DataNotFoundException.__init__, mesage="x")),
    ],
)
def test_argument_errors(make, text):
    with pytest.raises(TypeError) as caught:
        make()
    assert text in str(caught.value)


def test_signatures_and_recorded_annotations():
    sig = inspect.signature(TavrelinException.__init__)
    assert str(sig) == "(self, *, code: 'int', message: 'str', errors: 'Any' = None)"
    assert ValidError.__init__.__annotations__ == {
        "message": "str",
        "fields": "Union[list[str], str]",
        "errors": "Union[list[str], str]",
    }
    assert DataNotFoundException.__init__.__annotations__ == {
        "message": "str",
        "model_class": "Optional[str]",
        "primary_id": "Optional[int]",
        "primary_field": "Union[str, List[str], None]",
    }
    assert AuthError.__init__.__annotations__ == {"message": "str", "errors": "Any"}
    assert str(inspect.signature(PermError.__init__)) == "(self, message: 'str', errors: 'Any' = None)"


def test_python_subclass_extends_the_tree():
    class Conflict(TavrelinException):
        def __init__(self, message):
            super().__init__(code=409, message=message)

    e = Conflict("taken")
    assert (e.code, str(e), isinstance(e, Exception)) == (409, "taken", True)
