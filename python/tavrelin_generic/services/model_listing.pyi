from typing import Any, ClassVar, TypeVar

from pydantic import BaseModel

_Model = TypeVar("_Model", bound=BaseModel)

class ModelListing:
    format_mapping: ClassVar[dict[str, str]]
    @staticmethod
    def get_model_list(request_models: Any, model_class: type[_Model]) -> list[_Model]: ...
