"""``TenantManager``: stamps rows with their writer and tenant, and keeps tenants apart.

Which fields it manages is set on the class: ``tenant_field`` (the owning tenant's id) and
``user_field`` (the user who last wrote the row). A model without such a field is left alone
there. Whether tenancy is on is the caller's ``CallerIdentity.tenant_enabled``; when no
identity is bound for the request, tenancy-on processes (``auth.tenant.enabled``) refuse with
the identity's 401 error, and tenancy-off processes carry on without stamping or checking.
Under tenancy a row of another tenant and a missing row get the same answer, 403.
"""

from __future__ import annotations

from typing import Any

from fastapi import HTTPException

from tavrelin_core.config.app_config import AppConfig
from tavrelin_core.exception.fault_types import PermError
from tavrelin_core.tools.caller_identity import CallerIdentity, get_caller_identity

OTHER_TENANT_MESSAGE = "无权访问其他租户的数据"


class TenantManager:
    tenant_field = "tenant_id"
    user_field = "updated_by"

    @classmethod
    def set_field_with_user_and_tenant(cls, row: Any) -> None:
        """Stamp ``row`` in place with the caller's user name and, under tenancy, tenant."""
        fields = type(row).model_fields
        has_user, has_tenant = cls.user_field in fields, cls.tenant_field in fields
        if not (has_user or has_tenant):
            return
        identity = cls._caller()
        if identity is None:
            return
        if has_user:
            setattr(row, cls.user_field, identity.username)
        # Stamped last on updates too, so a payload cannot move a row to another tenant.
        if has_tenant and identity.tenant_enabled:
            setattr(row, cls.tenant_field, identity.tenant_id)

    @classmethod
    def check_permission(cls, row: Any) -> None:
        """Refuse (PermError) a loaded row that belongs to another tenant.

        The identity is asked first, so a caller without one is refused (401) before anything
        about the row shows. Under tenancy a missing row (``None``) is refused exactly like
        another tenant's row: neither answer tells which keys exist.
        """
        identity = cls._caller()
        if identity is None or not identity.tenant_enabled:
            return
        if row is None:
            raise PermError(OTHER_TENANT_MESSAGE)
        if cls.tenant_field in type(row).model_fields and getattr(row, cls.tenant_field) != identity.tenant_id:
            raise PermError(OTHER_TENANT_MESSAGE)

    @staticmethod
    def _caller() -> CallerIdentity | None:
        try:
            return get_caller_identity()
        except HTTPException:
            if AppConfig.auth.tenant.enabled:
                raise
            return None
