"""The two roles of the support team's accounts: a viewer reads; a manager also
triages, deletes reports and manages accounts. The checks work the same for a
page's session and for an API token (both in request.state.session)."""
from starlette.exceptions import HTTPException

VIEWER = "viewer"
MANAGER = "manager"
ROLES = (VIEWER, MANAGER)


def is_manager(request):
    session = getattr(request.state, "session", None)
    return bool(session) and session.get("role") == MANAGER


def require_manager(request):
    """Raises 403 Forbidden unless the request comes from a manager."""
    if not is_manager(request):
        raise HTTPException(403)
