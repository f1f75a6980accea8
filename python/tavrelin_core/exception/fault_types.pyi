from typing import Any

class TavrelinException(Exception):
    code: int
    message: str
    errors: Any
    def __init__(self, *, code: int, message: str, errors: Any = None) -> None: ...

class ValidError(TavrelinException):
    def __init__(
        self,
        *,
        message: str | None = None,
        fields: list[str] | str | None = None,
        errors: list[str] | str | None = None,
    ) -> None: ...

class AuthError(TavrelinException):
    def __init__(self, message: str, errors: Any = None) -> None: ...

class PermError(TavrelinException):
    def __init__(self, message: str, errors: Any = None) -> None: ...

class ServiceError(TavrelinException):
    def __init__(self, *, message: str, errors: Any = None) -> None: ...

class DataNotFoundException(TavrelinException):
    def __init__(
        self,
        *,
        message: str = "数据未找到",
        model_class: str | None = None,
        primary_id: int | None = None,
        primary_field: str | list[str] | None = None,
    ) -> None: ...
