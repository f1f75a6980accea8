"""The shared ``logging`` object: a thin face over the standard logger "tavrelin".

Handlers, format and level belong to the host (uvicorn's or its own logging set-up).
"""

from __future__ import annotations

import logging as _std_logging

SEPARATOR = "-" * 80


class TavrelinLogger:
    """One text per call; the record points at the caller, not at this wrapper."""

    def __init__(self, logger: _std_logging.Logger) -> None:
        self.logger = logger

    def debug(self, text: str) -> None:
        self.logger.debug(text, stacklevel=2)

    def warning(self, text: str) -> None:
        self.logger.warning(text, stacklevel=2)

    def error(self, text: str) -> None:
        self.logger.error(text, stacklevel=2)

    def debug_line(self) -> None:
        self.logger.debug(SEPARATOR, stacklevel=2)


logging = TavrelinLogger(_std_logging.getLogger("tavrelin"))
